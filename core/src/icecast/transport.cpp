/*
 * Opens source connections to Icecast and Shoutcast servers, plain or over TLS, and works out
 * after a failure what the far end speaks. `open_detailed` picks the handshake by server kind;
 * each handshake goes through `connect` (field check, resolving, TCP, time-outs, optional TLS),
 * shows the socket to the caller's `Register`, sends its login and judges the reply. Low-level
 * failures travel as `IoError`, an errno or a packed OpenSSL code, until `io_to_connect_error`
 * turns them into the `ConnectError` kinds that `probe` branches on. TLS handshakes, reads and
 * writes clear the thread's OpenSSL error queue first, because `SSL_get_error` looks at it.
 */
#include "icecast/transport.hpp"

#include "icecast/reply.hpp"
#include "icecast/transport_testing.hpp"
#include "log/log.hpp"
#include "util/text.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace kestrun_broadcaster_core::icecast::transport {
namespace {

using Clock = std::chrono::steady_clock;

// ---- resolving -------------------------------------------------------------

ResolveFn& resolver_override() {
  // Empty unless a `ScopedResolverForTesting` is alive; `connect_tcp` uses it in place of the
  // system resolver when it is set. No lock guards it, so it may be swapped only while no other
  // thread is connecting.
  static ResolveFn fn;
  return fn;
}

// Asks for IPv4 and IPv6 alike. The stream and TCP hints keep an address from being listed once
// per socket type. The system's order is kept, and `connect_tcp` tries the addresses in that
// order.
util::Result<std::vector<sockaddr_storage>, std::string> system_resolve(std::string_view host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  // `getaddrinfo` needs terminated strings, which a `string_view` does not promise.
  const std::string host_z(host);
  const std::string port_z = std::to_string(port);
  const int rc = ::getaddrinfo(host_z.c_str(), port_z.c_str(), &hints, &list);
  if (rc != 0) {
    // For EAI_SYSTEM the real reason is in errno; `gai_strerror` would only say that some system
    // error happened.
    return util::err(std::string(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc)));
  }
  std::vector<sockaddr_storage> out;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    // Each address is copied into storage of its own, so the list can be freed before the result
    // is used. One that would not fit is left out instead of overrunning the copy.
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage s{};
    std::memcpy(&s, a->ai_addr, a->ai_addrlen);
    out.push_back(s);
  }
  ::freeaddrinfo(list);
  return out;
}

// The length passed to `connect` has to match the family, not the size of the storage. Anything
// that is not IPv6 is measured as IPv4.
socklen_t addr_len(const sockaddr_storage& s) {
  return s.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// One non-blocking connect, waited for with poll for at most `timeout`.
util::Result<util::UniqueFd, IoError> connect_one(const sockaddr_storage& addr, std::chrono::seconds timeout) {
  // Non-blocking from its creation, so that `connect` returns at once and `poll` can bound the
  // wait; close-on-exec keeps the descriptor out of programs the process starts.
  util::UniqueFd fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
  if (!fd) return util::err(IoError::os(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), addr_len(addr)) != 0) {
    // Only EINPROGRESS means that the attempt is still running. Other errors, such as an
    // unreachable network, are final, and a connect that succeeds at once skips the wait.
    if (errno != EINPROGRESS) return util::err(IoError::os(errno));
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      // Worked out anew in each round, so a signal that interrupts `poll` does not extend the
      // limit. A remainder below 1 ms is cut to 0 and counts as timed out.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return util::err(IoError::os(ETIMEDOUT));
      pollfd p{fd.get(), POLLOUT, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return util::err(IoError::os(errno));
      if (r == 0) return util::err(IoError::os(ETIMEDOUT));
      break;
    }
    // `poll` reports a failed connect as ready too; only SO_ERROR tells success from failure.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return util::err(IoError::os(errno));
    if (so_error != 0) return util::err(IoError::os(so_error));
  }
  // Blocking from here on: the socket time-outs bound every step.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // Clears just the one flag and keeps the others the descriptor has.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return util::err(IoError::os(errno));
  return fd;
}

// No limit leaves the `timeval` at zero, which the socket options read as "wait for ever". A limit
// of 0 ms must not turn into that, so it is raised to 1 ms. 1500 ms becomes 1 s and 500000 µs.
int set_timeout(int fd, int option, std::optional<std::chrono::milliseconds> limit) {
  timeval tv{};
  if (limit) {
    const auto ms = std::max<std::int64_t>(limit->count(), 1);
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  }
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// ---- the socket BIO ---------------------------------------------------------

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE on a
// reset connection; this one sends with MSG_NOSIGNAL. It keeps the errno of
// its last failed call, since OpenSSL's error reporting may run other calls
// before the caller looks.
struct SockBio {
  // Filled in by `new_session` right after the BIO is made. The descriptor is borrowed; its owner
  // closes it.
  int fd = -1;
  int last_errno = 0;
};

// Interrupted calls are repeated here. A full send buffer or an expired time-out sets the retry
// flag, which makes `SSL_get_error` answer "want write" instead of a system error; `ssl_failure`
// relies on that to recognise time-outs.
int bio_write(BIO* b, const char* data, int len) {
  auto* s = static_cast<SockBio*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  for (;;) {
    const ssize_t n = ::send(s->fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    s->last_errno = errno;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
    return -1;
  }
}

// Mirrors `bio_write` for reading. A result of 0 means the peer closed its side; it is passed on
// without the retry flag, so it is not mistaken for a time-out.
int bio_read(BIO* b, char* data, int len) {
  auto* s = static_cast<SockBio*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  for (;;) {
    const ssize_t n = ::recv(s->fd, data, static_cast<std::size_t>(len), 0);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    s->last_errno = errno;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(b);
    return -1;
  }
}

long bio_ctrl(BIO* b, int cmd, long, void* ptr) {
  auto* s = static_cast<SockBio*>(BIO_get_data(b));
  switch (cmd) {
    // Nothing is buffered here, so a flush has no work to do, but it has to answer 1: OpenSSL
    // flushes during the handshake and takes anything else as a failure.
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    case BIO_C_GET_FD:
      // `BIO_get_fd` callers may use either the pointer or the return value, so both are served.
      if (ptr != nullptr) *static_cast<int*>(ptr) = s->fd;
      return s->fd;
    default:
      return 0;
  }
}

// Without the init mark OpenSSL refuses to read or write through the BIO. The descriptor is still
// -1 at this point.
int bio_create(BIO* b) {
  BIO_set_data(b, new SockBio);
  BIO_set_init(b, 1);
  return 1;
}

// Frees the record only. Closing the descriptor here as well would close it twice, since
// `SourceConn` or the probe owns it.
int bio_destroy(BIO* b) {
  delete static_cast<SockBio*>(BIO_get_data(b));
  BIO_set_data(b, nullptr);
  return 1;
}

// Built on first use, once even when several threads arrive together, and kept for the life of the
// process because each BIO made from it points back to it.
BIO_METHOD* nosignal_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "nosignal socket");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    BIO_meth_set_destroy(m, bio_destroy);
    return m;
  }();
  return method;
}

// The I/O error of a failed TLS call `rc` on `ssl`.
IoError ssl_failure(SSL* ssl, int rc) {
  // Has to come first: it judges `rc` together with the error queue, which the branches below
  // empty.
  const int kind = SSL_get_error(ssl, rc);
  // `new_session` sets one BIO for both directions, so the read side also holds the errno of a
  // failed send.
  const auto* bio = static_cast<SockBio*>(BIO_get_data(SSL_get_rbio(ssl)));
  const int last_errno = bio != nullptr ? bio->last_errno : 0;
  switch (kind) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      // A blocking socket only asks again when its time-out ran out.
      ERR_clear_error();
      return IoError::os(EAGAIN);
    case SSL_ERROR_ZERO_RETURN:
      ERR_clear_error();
      // The peer said goodbye in the middle of an operation. `SourceConn::read` catches this case
      // before it gets here and reports it as the end of the stream.
      return IoError::os(ECONNRESET);
    case SSL_ERROR_SYSCALL: {
      const unsigned long code = ERR_peek_error();
      ERR_clear_error();
      if (code != 0) return IoError::tls(code, tls::openssl_error_text(code));
      // With neither a queued error nor an errno, the peer simply went away, which is reported as
      // a reset.
      return IoError::os(last_errno != 0 ? last_errno : ECONNRESET);
    }
    default: {
      const unsigned long code = ERR_peek_error();
      ERR_clear_error();
      if (code == 0) return IoError::os(last_errno != 0 ? last_errno : EPROTO);
      std::string text = tls::openssl_error_text(code);
      // The bare reason says only that verification failed, so the certificate's own problem is
      // added, for example "certificate verify failed: certificate has expired".
      if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
        const long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK) text += std::string(": ") + X509_verify_cert_error_string(verify);
      }
      return IoError::tls(code, std::move(text));
    }
  }
}

// ---- server names -----------------------------------------------------------

bool is_ip_literal(const std::string& host) {
  // Accepts addresses without brackets only: "::1" is a literal, while "[::1]" is not and is later
  // refused as a name because of its brackets. 16 bytes hold the larger of the two address forms.
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Why `host` is no DNS name a certificate could be checked against, or empty.
std::string dns_name_problem(std::string_view host) {
  std::string_view name = host;
  // One trailing dot, the fully qualified form, is ignored: "example.org." is checked as
  // "example.org", and "." alone is an empty name.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return "empty name";
  if (name.size() > 253) return "name longer than 253 characters";
  std::size_t label = 0;
  // Runs one step past the end so that the last label is checked like the others. In "a..b" the
  // second dot, at i = 2, finds a label of length 0 and gives "empty label".
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      if (label == 0) return "empty label";
      if (label > 63) return "label longer than 63 characters";
      label = 0;
      continue;
    }
    const char c = name[i];
    // Only ASCII passes, so an internationalised name has to arrive in its encoded form.
    // Underscores are accepted although strict host names do not have them.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return "invalid character in name";
    ++label;
  }
  return {};
}

// A TLS client session on `fd` from `config`, checking the peer as `host`:
// an address literal as an address, a DNS name as a name (and sent as SNI).
util::Result<SslPtr, ConnectError> new_session(SSL_CTX* config, int fd, const std::string& host) {
  // Decides both how the certificate is matched and whether a name is sent. A literal skips the
  // name check, which would refuse the colons of an IPv6 address.
  const bool ip = is_ip_literal(host);
  if (!ip) {
    if (const std::string problem = dns_name_problem(host); !problem.empty()) {
      return util::err(ConnectError::tls("invalid server name " + util::cut_for_log(host) + ": " + problem));
    }
  }
  // Emptied first, so that a code read below belongs to the calls made here.
  ERR_clear_error();
  SslPtr ssl(SSL_new(config));
  BIO* bio = ssl ? BIO_new(nosignal_method()) : nullptr;
  if (!ssl || bio == nullptr) {
    const unsigned long code = ERR_peek_error();
    ERR_clear_error();
    return util::err(ConnectError::tls(code != 0 ? tls::openssl_error_text(code) : "cannot create a TLS connection"));
  }
  static_cast<SockBio*>(BIO_get_data(bio))->fd = fd;
  // Hands the BIO over to the session, which frees it with itself. The descriptor stays with the
  // caller and has to outlive the session.
  SSL_set_bio(ssl.get(), bio, bio);
  // An address in SNI is not allowed, so names alone are sent.
  const int named = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str())
                       : SSL_set1_host(ssl.get(), host.c_str()) &
                             static_cast<int>(SSL_set_tlsext_host_name(ssl.get(), host.c_str()));
  // Each call answers 1 on success. For a DNS name the two results are joined with `&`, so both
  // calls run and 1 remains only when both worked.
  if (named != 1) {
    const unsigned long code = ERR_peek_error();
    ERR_clear_error();
    return util::err(ConnectError::tls("invalid server name " + util::cut_for_log(host) + ": " +
                                       (code != 0 ? tls::openssl_error_text(code) : "not usable")));
  }
  return ssl;
}

}  // namespace

// ---- errors ------------------------------------------------------------------

IoError IoError::os(int code) { return IoError{code, 0, std::strerror(code)}; }
// At most one of the two codes is set, and a `tls_code` other than 0 marks a TLS error.
// `write_zero` sets neither, so it ends up as a plain I/O error.
IoError IoError::tls(unsigned long code, std::string text) { return IoError{0, code, std::move(text)}; }
IoError IoError::write_zero() { return IoError{0, 0, "failed to write whole buffer"}; }

// The reasons that show the answer was not TLS. A plain reply starting "HTTP/" gets read as a
// record header: "TT" stands where the version belongs, and "P/" gives a length of 0x502F, or
// 20527 bytes, more than a record may hold.
bool is_not_tls_reason(unsigned long tls_code) {
  if (ERR_GET_LIB(tls_code) != ERR_LIB_SSL) return false;
  switch (ERR_GET_REASON(tls_code)) {
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_HTTP_REQUEST:
    case SSL_R_HTTPS_PROXY_REQUEST:
    case SSL_R_UNKNOWN_PROTOCOL:
    case SSL_R_WRONG_SSL_VERSION:
    case SSL_R_ENCRYPTED_LENGTH_TOO_LONG:
      return true;
    default:
      return false;
  }
}

ConnectError io_to_connect_error(const IoError& error, std::string_view context) {
  // TLS errors go first and without the context, as their text already names the cause. A peer
  // that does not speak TLS gets a kind of its own, apart from one whose handshake failed.
  if (error.tls_code != 0) {
    return is_not_tls_reason(error.tls_code) ? ConnectError::tls_not_offered(error.text) : ConnectError::tls(error.text);
  }
  const std::string ctx(context);
  if (error.code == ECONNREFUSED) return ConnectError::refused(ctx + ": " + error.text);
  // `connect_one` reports ETIMEDOUT, while an expired socket time-out shows up as EAGAIN; to the
  // caller both are the same event.
  if (error.code == EAGAIN || error.code == EWOULDBLOCK || error.code == ETIMEDOUT) {
    return ConnectError::timeout(ctx + ": timed out");
  }
  return ConnectError::io(ctx + ": " + error.text);
}

// One kbit/s is 125 bytes a second, so the factor 187.5 makes 1.5 s of audio: 128 kbit/s gives
// 24000 bytes. The floor takes over below 44 kbit/s, where 43 would give 8062. The 64-bit product
// cannot overflow.
std::uint64_t burst_bytes(std::uint32_t bitrate_kbps) {
  return std::max<std::uint64_t>(std::uint64_t{bitrate_kbps} * 375 / 2, 8192);
}

void set_send_buffer(int socket, std::uint64_t bytes) {
  // The cap keeps the value within an `int`.
  const int want = static_cast<int>(std::min<std::uint64_t>(bytes, 1u << 30));
  // Linux doubles the size it is asked for and reports the doubled one. For 24000 bytes it is
  // asked for 12000 and reports 24000, which is enough. A system that does not double reports
  // 12000, and the whole size is then asked for. Failures are ignored, since the connection works
  // with any buffer size.
  const int half = want / 2;
  if (::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &half, sizeof half) != 0) return;
  int got = 0;
  socklen_t len = sizeof got;
  if (::getsockopt(socket, SOL_SOCKET, SO_SNDBUF, &got, &len) != 0) return;
  if (got < want) (void)::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &want, sizeof want);
}

util::Result<void, ConnectError> check_request(const SourceRequest& request) {
  // These four are written without passing through `sanitize_line`, and a line break in one would
  // start a new header or login line. The other texts go through `sanitize_line` where they are
  // written, so they need no check here.
  const std::pair<const char*, const std::string*> fields[] = {
      {"host", &request.host}, {"mount", &request.mount}, {"username", &request.username},
      {"password", &request.password}};
  for (const auto& [name, value] : fields) {
    if (util::has_control_character(*value)) {
      return util::err(ConnectError::protocol(std::string(name) + " contains a control character"));
    }
  }
  return {};
}

// ---- the connection ----------------------------------------------------------

SourceConn::SourceConn(SourceConn&&) noexcept = default;

SourceConn& SourceConn::operator=(SourceConn&& other) noexcept {
  if (this != &other) {
    // Ends the connection held so far in the order `abort` keeps. Assigning `fd_` first would
    // close the descriptor while the old session still refers to it.
    abort();
    fd_ = std::move(other.fd_);
    ssl_ = std::move(other.ssl_);
  }
  return *this;
}

// Sends no TLS goodbye; a caller that wants one calls `close` first.
SourceConn::~SourceConn() { abort(); }

util::Result<std::size_t, IoError> SourceConn::read(void* buf, std::size_t n) {
  // Reached after `close` or `abort`; without it a call would run on an empty descriptor.
  if (!fd_) return util::err(IoError::os(EBADF));
  if (ssl_) {
    std::size_t got = 0;
    // SSL_get_error reads the thread's error queue: nothing stale may be on it.
    ERR_clear_error();
    const int rc = SSL_read_ex(ssl_.get(), buf, n, &got);
    if (rc == 1) return got;
    const int kind = SSL_get_error(ssl_.get(), rc);
    // The peer's orderly TLS goodbye becomes 0 bytes, just as `recv` reports the end of a plain
    // stream, so callers need only one test for it.
    if (kind == SSL_ERROR_ZERO_RETURN) {
      ERR_clear_error();
      return std::size_t{0};
    }
    return util::err(ssl_failure(ssl_.get(), rc));
  }
  const ssize_t got = ::recv(fd_.get(), buf, n, 0);
  if (got < 0) return util::err(IoError::os(errno));
  return static_cast<std::size_t>(got);
}

util::Result<std::size_t, IoError> SourceConn::write(std::string_view data) {
  if (!fd_) return util::err(IoError::os(EBADF));
  // Answered before either path, so a 0 for data that is not empty can mean just one thing, and
  // `write_all` treats it as a failure.
  if (data.empty()) return std::size_t{0};
  if (ssl_) {
    std::size_t done = 0;
    ERR_clear_error();
    const int rc = SSL_write_ex(ssl_.get(), data.data(), data.size(), &done);
    if (rc == 1) return done;
    return util::err(ssl_failure(ssl_.get(), rc));
  }
  const ssize_t done = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
  if (done < 0) return util::err(IoError::os(errno));
  return static_cast<std::size_t>(done);
}

// Repeats partial writes until nothing is left. An error, a time-out included, can come after part
// of the data has gone out, so the same buffer must not be sent again on this connection.
util::Result<void, IoError> SourceConn::write_all(std::string_view data) {
  while (!data.empty()) {
    auto done = write(data);
    if (!done) {
      // Only a plain socket gets here with EINTR; over TLS `bio_write` repeats the call itself.
      if (done.error().code == EINTR) continue;
      return util::err(std::move(done).error());
    }
    if (*done == 0) return util::err(IoError::write_zero());
    data.remove_prefix(*done);
  }
  return {};
}

// No limit makes reads wait for ever, which is how a connection is left once its handshake is
// through.
util::Result<void, IoError> SourceConn::set_read_timeout(std::optional<std::chrono::milliseconds> limit) {
  if (set_timeout(fd_.get(), SO_RCVTIMEO, limit) != 0) return util::err(IoError::os(errno));
  return {};
}

util::Result<void, IoError> SourceConn::set_write_timeout(std::optional<std::chrono::milliseconds> limit) {
  if (set_timeout(fd_.get(), SO_SNDTIMEO, limit) != 0) return util::err(IoError::os(errno));
  return {};
}

void SourceConn::close() {
  // Makes a repeated call, or the destructor after a `close`, do nothing.
  if (!fd_) return;
  if (ssl_) {
    // One try: the notification is queued and sent when the socket takes it.
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }
  abort();
}

void SourceConn::abort() {
  if (!fd_) return;
  ::shutdown(fd_.get(), SHUT_RDWR);
  // The session goes before the descriptor, since its BIO still holds the number, which the system
  // may give to another file as soon as it is closed.
  ssl_.reset();
  fd_.reset();
}

// ---- connecting ----------------------------------------------------------------

ScopedResolverForTesting::ScopedResolverForTesting(ResolveFn fn) : previous_(std::move(resolver_override())) {
  // The former resolver was moved into `previous_` and comes back in the destructor, so nested
  // scopes have to end in the reverse order.
  resolver_override() = std::move(fn);
}

ScopedResolverForTesting::~ScopedResolverForTesting() { resolver_override() = std::move(previous_); }

// `timeout` applies to each address, not to the whole call, and resolving is not covered by it:
// with the 5 s of `connect`, three silent addresses take about 15 s. The first address that
// answers wins, and when none does, only the last one's error is reported.
util::Result<util::UniqueFd, ConnectError> connect_tcp(std::string_view host, std::uint16_t port,
                                                       std::chrono::seconds timeout) {
  const std::string shown(host);
  auto resolved = resolver_override() ? resolver_override()(host, port) : system_resolve(host, port);
  if (!resolved) return util::err(ConnectError::dns("resolve " + shown + ": " + resolved.error()));
  if (resolved->empty()) return util::err(ConnectError::dns("resolve " + shown + ": no address"));
  IoError last = IoError::os(EHOSTUNREACH);
  for (const auto& addr : *resolved) {
    auto fd = connect_one(addr, timeout);
    if (fd) return std::move(fd).value();
    last = std::move(fd).error();
  }
  return util::err(io_to_connect_error(last, "connect " + shown + ":" + std::to_string(port)));
}

SourceTransport::SourceTransport(const tls::TlsContext& tls) : config_(tls.build({})) {}

util::Result<SourceConn, ConnectError> SourceTransport::connect(const SourceRequest& request,
                                                               std::uint16_t port) const {
  // Runs before anything touches the network, so a malformed request fails without a connection.
  KB_TRY_VOID(check_request(request));
  KB_TRY(util::UniqueFd fd, connect_tcp(request.host, port, std::chrono::seconds(5)));
  SourceConn conn(std::move(fd));
  const int one = 1;
  ::setsockopt(conn.socket(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Set before the TLS handshake, so they bound its reads and writes too. The limit holds for each
  // wait, not for the handshake as a whole.
  for (auto r : {conn.set_read_timeout(std::chrono::seconds(10)), conn.set_write_timeout(kSourceWriteTimeout)}) {
    if (!r) return util::err(ConnectError::io(r.error().text));
  }
  // A burst of 0 leaves the system's own buffer size.
  if (request.burst != 0) set_send_buffer(conn.socket(), request.burst);
  if (!request.tls) return conn;

  // Kept in `conn` from the start, so on a failed handshake its destructor frees the session
  // before the socket.
  KB_TRY(conn.ssl_, new_session(config_.get(), conn.socket(), request.host));
  ERR_clear_error();
  const int rc = SSL_connect(conn.ssl_.get());
  if (rc != 1) return util::err(io_to_connect_error(ssl_failure(conn.ssl_.get(), rc), "TLS handshake"));
  // After the handshake a peer that just closes its socket is read as the
  // end of the stream, as with a plain connection.
  SSL_set_options(conn.ssl_.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  return conn;
}

// ---- peers that speak TLS ------------------------------------------------------

bool is_tls_peer_reason(unsigned long tls_code) {
  if (ERR_GET_LIB(tls_code) != ERR_LIB_SSL) return false;
  // An alert is a single byte, so a range of 256 covers it: alert 40, handshake failure, arrives
  // as reason 1040 with the offset of 1000.
  const int reason = ERR_GET_REASON(tls_code);
  // Every alert the peer sent (OpenSSL numbers them from SSL_AD_REASON_OFFSET).
  if (reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256) return true;
  // All of these need a peer that sent real handshake messages. `speaks_tls` therefore counts them
  // as a yes although the connection failed.
  switch (reason) {
    case SSL_R_CERTIFICATE_VERIFY_FAILED:    // its certificate failed our check
    case SSL_R_UNSUPPORTED_PROTOCOL:         // it chose a version we do not allow
    case SSL_R_WRONG_CIPHER_RETURNED:        // it chose a cipher we did not offer
    case SSL_R_UNKNOWN_CIPHER_RETURNED:
    case SSL_R_WRONG_CURVE:                  // ... or a group we did not offer
    case SSL_R_NO_SHARED_SIGNATURE_ALGORITHMS:
    case SSL_R_WRONG_SIGNATURE_TYPE:
    case SSL_R_MISSING_SIGALGS_EXTENSION:
    case SSL_R_BAD_SIGNATURE:                // its key exchange was signed wrongly
    case SSL_R_NO_CERTIFICATES_RETURNED:     // it presented no certificate
    case SSL_R_LENGTH_MISMATCH:              // its handshake messages do not fit
    case SSL_R_UNEXPECTED_MESSAGE:
      return true;
    default:
      return false;
  }
}

// ---- source handshakes ---------------------------------------------------------

namespace {

const log::Target kLog("kestrun_broadcaster_core::icecast::transport");

// The first bounds the whole wait for a reply, the second shortens what is left after an interim
// reply, and the third bounds reading the body of a refusal.
constexpr auto kReplyWait = std::chrono::seconds(10);
constexpr auto kAfterInterimWait = std::chrono::seconds(5);
constexpr auto kBodyWait = std::chrono::seconds(2);

std::string host_for_header(const std::string& host) {
  // A host with a colon is an IPv6 address and needs brackets, or its end could not be told from
  // the port: "::1" with port 8000 is written "[::1]:8000".
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string base64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the terminator
  // `EVP_EncodeBlock` writes. 5 bytes need 8 + 1 = 9; the returned length, 8, leaves the
  // terminator out again.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool is_blank(std::string_view text) { return util::sanitize_line(text).empty(); }

std::chrono::milliseconds until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Never less than 10 ms, because a limit of 0 or below is no usable time-out. `read_reply` tests
  // the deadline itself, so this adds at most one short wait.
  return std::max(left, std::chrono::milliseconds(10));
}

bool is_retry(const IoError& e) { return e.code == EAGAIN || e.code == EWOULDBLOCK || e.code == ETIMEDOUT; }

// The final reply: its status decides; an error's body is read for at most
// 2 s (plus one read) and up to its limit.
util::Result<std::optional<std::string>, ConnectError> final_reply(SourceConn& conn, std::string_view head,
                                                                  std::string rest) {
  (void)conn.set_read_timeout(kReplyWait);
  const reply::StatusLine status = reply::parse_status_line(head);
  switch (status.kind) {
    case reply::StatusLine::Kind::Icy:
      return util::err(ConnectError::shoutcast_http("Shoutcast-style reply: " + status.line));
    case reply::StatusLine::Kind::Bad:
      return util::err(ConnectError::protocol("bad status line: " + status.line));
    case reply::StatusLine::Kind::Unexpected:
      return util::err(ConnectError::protocol("unexpected reply: " + status.line));
    case reply::StatusLine::Kind::Http:
      break;
  }
  std::optional<std::string> banner = reply::server_banner(head);
  // Only 2xx accepts the stream; a redirect is a refusal like any other status.
  if (status.status >= 200 && status.status <= 299) return banner;

  const std::size_t limit = reply::body_limit(head);
  const auto start = Clock::now();
  char buf[512];
  // `rest` starts with the body bytes that came along with the head. A read error or the end of
  // the stream just ends the text, since the status already decides. The last chunk is kept whole:
  // with a limit of 1000 and 999 bytes held, 512 more make 1511.
  while (rest.size() < limit && Clock::now() - start < kBodyWait) {
    auto n = conn.read(buf, sizeof buf);
    if (!n || *n == 0) break;
    rest.append(buf, *n);
  }
  return util::err(ConnectError::http(status.status, status.reason, reply::strip_tags(rest), std::move(banner)));
}

}  // namespace

std::uint16_t source_port(const SourceRequest& request) {
  if (request.kind == api::ServerKind::Icecast) return request.port;
  // Shoutcast takes sources on the port after the one listeners use: 8000 becomes 8001. 65535
  // stays as it is, because adding one would wrap to 0.
  return request.port == 65535 ? request.port : static_cast<std::uint16_t>(request.port + 1);
}

// SOURCE goes out as HTTP/1.0 and never with an Expect line. The Host header carries the
// configured port, and the credentials are encoded as they stand, having passed `check_request`.
std::string icecast_head(const SourceRequest& request, bool use_source) {
  std::string h;
  h += use_source ? "SOURCE " : "PUT ";
  h += request.mount;
  h += use_source ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
  h += "Host: " + host_for_header(request.host) + ":" + std::to_string(request.port) + "\r\n";
  h += "Authorization: Basic " + base64(request.username + ":" + request.password) + "\r\n";
  h += "User-Agent: " + util::sanitize_line(request.user_agent) + "\r\n";
  h += "Content-Type: audio/mpeg\r\n";
  h += "ice-name: " + util::sanitize_line(request.name) + "\r\n";
  h += "ice-description: " + util::sanitize_line(request.description) + "\r\n";
  h += "ice-bitrate: " + std::to_string(request.bitrate) + "\r\n";
  h += std::string("ice-public: ") + (request.is_public ? "1" : "0") + "\r\n";
  // Genre and address are left out when nothing remains after `sanitize_line`, while name and
  // description are sent even when empty.
  if (!is_blank(request.genre)) h += "ice-genre: " + util::sanitize_line(request.genre) + "\r\n";
  if (!is_blank(request.url)) h += "ice-url: " + util::sanitize_line(request.url) + "\r\n";
  // `open_icecast` passes the same condition to `read_reply`; the two must agree, or an interim
  // reply would be judged wrongly.
  if (!use_source && request.expect_continue) h += "Expect: 100-continue\r\n";
  h += "ice-audio-info: ice-samplerate=" + std::to_string(request.sample_rate) +
       ";ice-bitrate=" + std::to_string(request.bitrate) + ";ice-channels=" + std::to_string(request.channels) +
       "\r\n";
  h += "\r\n";
  return h;
}

// Looks at what is buffered before reading again, so a final reply that arrived right behind an
// interim one is handled without another wait. It returns the server's banner if there is one.
util::Result<std::optional<std::string>, ConnectError> read_reply(SourceConn& conn, bool expect_continue) {
  std::string buf;
  auto deadline = Clock::now() + kReplyWait;
  bool interim_seen = false;
  std::optional<std::string> interim_banner;
  char chunk[512];
  for (;;) {
    if (reply::starts_tls_record(buf)) return util::err(ConnectError::tls_required("the server answered with TLS"));
    if (buf.size() >= 4) {
      if (const auto len = reply::head_length(buf)) {
        const std::string_view head(buf.data(), *len);
        if (!reply::is_interim(head)) return final_reply(conn, head, buf.substr(*len));
        if (expect_continue && !interim_seen) {
          interim_seen = true;
          interim_banner = reply::server_banner(head);
          // Some servers send nothing after the 100, so for these it is the acceptance. This holds
          // only while no further bytes follow; if some do, they may be a refusal and are
          // examined.
          if (interim_banner && reply::continue_is_final(*interim_banner) && buf.size() == *len) {
            (void)conn.set_read_timeout(kReplyWait);
            return interim_banner;
          }
          // Shortens the wait but never extends it: an interim reply after 2 s moves the deadline
          // to 7 s, one after 7 s leaves it at 10 s.
          deadline = std::min(deadline, Clock::now() + kAfterInterimWait);
        }
        // Drops the interim head and keeps what follows. Further interim heads, or ones not asked
        // for, are dropped the same way and leave the deadline alone.
        buf.erase(0, *len);
        continue;
      }
      if (buf.size() > reply::kMaxHead) return util::err(ConnectError::protocol("reply head too large"));
    }
    if (Clock::now() >= deadline) {
      // Silence after an expected interim reply counts as acceptance, but only with nothing
      // buffered; half a head means that an answer was on its way.
      if (interim_seen && buf.empty()) {
        (void)conn.set_read_timeout(kReplyWait);
        return interim_banner;
      }
      return util::err(ConnectError::timeout("timed out waiting for the server reply"));
    }
    (void)conn.set_read_timeout(until(deadline));
    auto n = conn.read(chunk, sizeof chunk);
    if (!n) {
      // A read that timed out goes back to the deadline test above, which alone decides between
      // acceptance and time-out.
      if (n.error().code == EINTR || is_retry(n.error())) continue;
      return util::err(io_to_connect_error(n.error(), "reading reply"));
    }
    if (*n == 0) {
      // Also reached after an interim reply: a server that says "continue" and then closes has not
      // accepted the stream.
      if (buf.empty()) return util::err(ConnectError::protocol("connection closed by the server before any reply"));
      // The server closed without finishing its head; the status line it did send still tells why.
      return final_reply(conn, buf, {});
    }
    buf.append(chunk, *n);
  }
}

std::string shoutcast_password_line(const SourceRequest& request) {
  // The stream number goes behind the password: "pw" with sid 2 is sent as "pw:#2".
  if (request.kind == api::ServerKind::Shoutcast2) {
    return request.password + ":#" + std::to_string(request.sid) + "\r\n";
  }
  return request.password + "\r\n";
}

util::Result<void, ConnectError> shoutcast_line(std::string_view line) {
  const reply::ShoutcastAnswer answer = reply::shoutcast_line(line);
  switch (answer.kind) {
    case reply::ShoutcastAnswer::Kind::Accepted:
      return {};
    case reply::ShoutcastAnswer::Kind::HttpReply:
      // The same kind as an "ICY" answer to a PUT gets in `final_reply`: both say that the server
      // speaks the other protocol.
      return util::err(ConnectError::shoutcast_http("HTTP reply to a Shoutcast login: " + answer.line));
    case reply::ShoutcastAnswer::Kind::Refused:
      break;
  }
  return util::err(ConnectError::shoutcast_refused(answer.line));
}

util::Result<void, ConnectError> read_shoutcast_reply(SourceConn& conn) {
  std::string buf;
  std::size_t taken = 0;  // every byte read, the blank lines dropped included
  // Reads keep the 10 s set by `connect`. One that runs out ends the login here, whereas
  // `read_reply` would go on until its deadline.
  const auto deadline = Clock::now() + kReplyWait;
  char chunk[256];
  for (;;) {
    if (reply::starts_tls_record(buf)) return util::err(ConnectError::tls_required("the server answered with TLS"));
    // The first line with text decides; whatever came behind it is dropped.
    if (const auto first = reply::first_nonblank_line(buf)) return shoutcast_line(first->line);
    // Only blank lines are complete: they go now, so each read looks at the
    // line still coming in alone, and a server that sends nothing else
    // reaches the head's cap instead of filling the memory.
    if (const std::size_t last_nl = buf.rfind('\n'); last_nl != std::string::npos) buf.erase(0, last_nl + 1);
    // Only an unfinished line is left in `buf` here, so this bounds a single line, and `taken`
    // bounds everything received.
    if (buf.size() > reply::kMaxShoutcastLine) return util::err(ConnectError::protocol("reply line too long"));
    if (taken > reply::kMaxHead) return util::err(ConnectError::protocol("reply head too large"));
    if (Clock::now() >= deadline) return util::err(ConnectError::timeout("timed out waiting for the server reply"));
    auto n = conn.read(chunk, sizeof chunk);
    if (!n) {
      if (n.error().code == EINTR) continue;
      return util::err(io_to_connect_error(n.error(), "reading reply"));
    }
    if (*n == 0) {
      if (buf.empty()) return util::err(ConnectError::protocol("connection closed by the server before any reply"));
      // A server that closes right after its answer may leave out the line end, so the remainder
      // is judged as a full line.
      return shoutcast_line(util::trim_unicode(buf));
    }
    buf.append(chunk, *n);
    taken += *n;
  }
}

std::string shoutcast_headers(const SourceRequest& request) {
  // Sent only after the password was accepted. Unlike in `icecast_head`, an empty genre or address
  // is sent too. The blank line ends the headers, and audio follows directly.
  std::string h = "content-type:audio/mpeg\r\n";
  h += "icy-name:" + util::sanitize_line(request.name) + "\r\n";
  h += "icy-genre:" + util::sanitize_line(request.genre) + "\r\n";
  h += "icy-url:" + util::sanitize_line(request.url) + "\r\n";
  h += std::string("icy-pub:") + (request.is_public ? "1" : "0") + "\r\n";
  h += "icy-br:" + std::to_string(request.bitrate) + "\r\n";
  h += "\r\n";
  return h;
}

util::Result<Opened, ConnectError> SourceTransport::open_detailed(const SourceRequest& request,
                                                                 const Register& reg) const {
  if (request.kind != api::ServerKind::Icecast) return open_shoutcast(request, reg);
  auto put = open_icecast(request, false, reg);
  // These three statuses can mean that the server does not know PUT. Others, 401 for wrong
  // credentials among them, would be the same for SOURCE and are returned at once. The retry makes
  // a new connection, so `reg` is called again with another socket.
  if (!put && put.error().kind == ConnectError::Kind::Http &&
      (put.error().status == 400 || put.error().status == 405 || put.error().status == 501)) {
    kLog.info("PUT refused: retrying with SOURCE host={} port={} status={}", util::cut_for_log(request.host), request.port,
              put.error().status);
    return open_icecast(request, true, reg);
  }
  return put;
}

util::Result<Opened, ConnectError> SourceTransport::open_icecast(const SourceRequest& request, bool use_source,
                                                                const Register& reg) const {
  KB_TRY(SourceConn conn, connect(request, request.port));
  // Comes after the TCP and TLS set-up and before the first byte of the request. When `reg`
  // answers false the attempt ends as stopped, and no credentials have been sent.
  if (!reg(conn.socket())) {
    conn.close();
    return util::err(ConnectError::stopped());
  }
  if (auto sent = conn.write_all(icecast_head(request, use_source)); !sent) {
    conn.close();
    return util::err(io_to_connect_error(sent.error(), "sending request"));
  }
  auto banner = read_reply(conn, !use_source && request.expect_continue);
  if (!banner) {
    conn.close();
    return util::err(std::move(banner).error());
  }
  (void)conn.set_read_timeout(std::nullopt);
  // The read limit is lifted, as a server may stay silent while it takes the stream; the write
  // limit set by `connect` stays in force.
  return Opened{std::move(conn), std::move(banner).value()};
}

util::Result<Opened, ConnectError> SourceTransport::open_shoutcast(const SourceRequest& request,
                                                                  const Register& reg) const {
  // Uses the source port, not the configured one as the Icecast path does.
  KB_TRY(SourceConn conn, connect(request, source_port(request)));
  if (!reg(conn.socket())) {
    conn.close();
    return util::err(ConnectError::stopped());
  }
  if (auto sent = conn.write_all(shoutcast_password_line(request)); !sent) {
    conn.close();
    return util::err(io_to_connect_error(sent.error(), "sending login"));
  }
  if (auto accepted = read_shoutcast_reply(conn); !accepted) {
    conn.close();
    return util::err(std::move(accepted).error());
  }
  if (auto sent = conn.write_all(shoutcast_headers(request)); !sent) {
    conn.close();
    return util::err(io_to_connect_error(sent.error(), "sending login"));
  }
  (void)conn.set_read_timeout(std::nullopt);
  // This login yields no server banner, so there is none to hand on.
  return Opened{std::move(conn), std::nullopt};
}

// ---- the probe --------------------------------------------------------------------

namespace {

// Applies to each step by itself: each address tried, the TLS handshake, each blocking send or
// receive.
constexpr auto kProbeLimit = std::chrono::seconds(3);

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

// Answers whether the port speaks TLS, not whether the connection would be accepted: a certificate
// that fails verification still counts as a yes. A port that cannot be reached gives no.
bool SourceTransport::speaks_tls(const std::string& host, std::uint16_t port) const {
  auto fd = connect_tcp(host, port, kProbeLimit);
  if (!fd) return false;
  const int sock = fd->get();
  if (set_timeout(sock, SO_RCVTIMEO, kProbeLimit) != 0 || set_timeout(sock, SO_SNDTIMEO, kProbeLimit) != 0) {
    ::shutdown(sock, SHUT_RDWR);
    return false;
  }
  // Declared after `fd` and so freed before the descriptor closes.
  auto ssl = new_session(config_.get(), sock, host);
  if (!ssl) ssl = new_session(config_.get(), sock, "localhost");
  bool tls = false;
  if (ssl) {
    // Driven without blocking, so the whole handshake stays within the limit.
    const int flags = ::fcntl(sock, F_GETFL);
    ::fcntl(sock, F_SETFL, flags | O_NONBLOCK);
    const auto deadline = Clock::now() + kProbeLimit;
    for (;;) {
      ERR_clear_error();
      const int rc = SSL_connect(ssl->get());
      if (rc == 1) {
        tls = true;
        break;
      }
      const int kind = SSL_get_error(ssl->get(), rc);
      if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
        // The socket time-outs have no effect on a non-blocking socket, so this deadline is what
        // ends a silent peer, with the answer no.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{sock, static_cast<short>(kind == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) break;
        continue;
      }
      // A closed connection or a system error proves nothing and counts as no. The queue is read
      // here before it is emptied below.
      tls = kind == SSL_ERROR_SSL && is_tls_peer_reason(ERR_peek_error());
      break;
    }
    ERR_clear_error();
  }
  ::shutdown(sock, SHUT_RDWR);
  return tls;
}

std::optional<std::string> SourceTransport::plain_get(const std::string& host, std::uint16_t port) const {
  auto fd = connect_tcp(host, port, kProbeLimit);
  if (!fd) return std::nullopt;
  const int sock = fd->get();
  if (set_timeout(sock, SO_RCVTIMEO, kProbeLimit) != 0 || set_timeout(sock, SO_SNDTIMEO, kProbeLimit) != 0) {
    return std::nullopt;
  }
  const std::string request = "GET / HTTP/1.0\r\nHost: " + host_for_header(host) + ":" + std::to_string(port) +
                              "\r\nUser-Agent: KestrunBroadcaster\r\n\r\n";
  // Partial sends are continued, and any failure gives up without an answer, since half a request
  // proves nothing.
  std::string_view left = request;
  while (!left.empty()) {
    const ssize_t n = ::send(sock, left.data(), left.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string answer;
  const auto deadline = Clock::now() + kProbeLimit;
  char buf[2048];
  // Stops after the headers, at 2048 bytes, at the deadline, or when the peer closes or a read
  // fails. Each read asks only for the room that is left, so the answer never exceeds 2048 bytes.
  // What came until then is used even if incomplete.
  while (Clock::now() < deadline && answer.size() < sizeof buf && answer.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(sock, buf, sizeof buf - answer.size(), 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::shutdown(sock, SHUT_RDWR);
  if (answer.empty()) return std::nullopt;
  return util::to_utf8_lossy(answer);
}

ConnectError SourceTransport::probe(const SourceRequest& request, const ConnectError& error) const {
  using Kind = ConnectError::Kind;
  const std::uint16_t p = source_port(request);
  const bool shoutcast = request.kind != api::ServerKind::Icecast;
  bool plain_check = false;
  // Only these kinds leave open what the peer speaks. A refusal by status or a TLS error already
  // says so and passes through unchanged.
  if (error.kind == Kind::Io || error.kind == Kind::Timeout || error.kind == Kind::Protocol) {
    if (!request.tls) {
      // The plain attempt failed in an unclear way, so TLS is tried first. Only when that gives no
      // is the port asked in plain HTTP further down.
      if (speaks_tls(request.host, p)) return ConnectError::tls_required("port " + std::to_string(p) + " expects TLS");
      plain_check = true;
    } else {
      const auto answer = plain_get(request.host, p);
      if (answer && ((answer->size() > 4 && starts_with(*answer, "HTTP/")) ||
                     (answer->size() >= 3 && starts_with(*answer, "ICY")))) {
        return ConnectError::tls_not_offered("port " + std::to_string(p) + " answers without TLS");
      }
    }
  }
  if (shoutcast && (error.kind == Kind::Refused || error.kind == Kind::Timeout)) {
    // A Shoutcast login goes to the port after the configured one, where an Icecast server may not
    // listen, so both are asked: for 8000 these are 8000 and 8001.
    for (const std::uint16_t port : {request.port, p}) {
      const auto answer = plain_get(request.host, port);
      if (answer && util::ascii_lower(*answer).find("icecast") != std::string::npos) {
        return ConnectError::shoutcast_http("an Icecast server answers on port " + std::to_string(port));
      }
    }
  }
  // Runs only for an Icecast request without TLS whose port did not speak TLS either; a Shoutcast
  // server shows itself by its "ICY" line or its name.
  if (!shoutcast && plain_check) {
    const auto answer = plain_get(request.host, p);
    if (answer) {
      const std::string lower = util::ascii_lower(*answer);
      if (starts_with(lower, "icy") || lower.find("shoutcast") != std::string::npos) {
        return ConnectError::shoutcast_http("a Shoutcast server answers on port " + std::to_string(p));
      }
    }
  }
  // No test gave a better explanation, so the first error stays with its own text.
  return error;
}

}  // namespace kestrun_broadcaster_core::icecast::transport
