#include "icecast/transport.hpp"

#include "icecast/transport_testing.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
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
  static ResolveFn fn;
  return fn;
}

util::Result<std::vector<sockaddr_storage>, std::string> system_resolve(std::string_view host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const std::string host_z(host);
  const std::string port_z = std::to_string(port);
  const int rc = ::getaddrinfo(host_z.c_str(), port_z.c_str(), &hints, &list);
  if (rc != 0) {
    return util::err(std::string(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc)));
  }
  std::vector<sockaddr_storage> out;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage s{};
    std::memcpy(&s, a->ai_addr, a->ai_addrlen);
    out.push_back(s);
  }
  ::freeaddrinfo(list);
  return out;
}

socklen_t addr_len(const sockaddr_storage& s) {
  return s.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// One non-blocking connect, waited for with poll for at most `timeout`.
util::Result<util::UniqueFd, IoError> connect_one(const sockaddr_storage& addr, std::chrono::seconds timeout) {
  util::UniqueFd fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
  if (!fd) return util::err(IoError::os(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), addr_len(addr)) != 0) {
    if (errno != EINPROGRESS) return util::err(IoError::os(errno));
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return util::err(IoError::os(ETIMEDOUT));
      pollfd p{fd.get(), POLLOUT, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return util::err(IoError::os(errno));
      if (r == 0) return util::err(IoError::os(ETIMEDOUT));
      break;
    }
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return util::err(IoError::os(errno));
    if (so_error != 0) return util::err(IoError::os(so_error));
  }
  // Blocking from here on: the socket time-outs bound every step.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return util::err(IoError::os(errno));
  return fd;
}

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
  int fd = -1;
  int last_errno = 0;
};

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
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    case BIO_C_GET_FD:
      if (ptr != nullptr) *static_cast<int*>(ptr) = s->fd;
      return s->fd;
    default:
      return 0;
  }
}

int bio_create(BIO* b) {
  BIO_set_data(b, new SockBio);
  BIO_set_init(b, 1);
  return 1;
}

int bio_destroy(BIO* b) {
  delete static_cast<SockBio*>(BIO_get_data(b));
  BIO_set_data(b, nullptr);
  return 1;
}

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
  const int kind = SSL_get_error(ssl, rc);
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
      return IoError::os(ECONNRESET);
    case SSL_ERROR_SYSCALL: {
      const unsigned long code = ERR_peek_error();
      ERR_clear_error();
      if (code != 0) return IoError::tls(code, tls::openssl_error_text(code));
      return IoError::os(last_errno != 0 ? last_errno : ECONNRESET);
    }
    default: {
      const unsigned long code = ERR_peek_error();
      ERR_clear_error();
      if (code == 0) return IoError::os(last_errno != 0 ? last_errno : EPROTO);
      std::string text = tls::openssl_error_text(code);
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
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Why `host` is no DNS name a certificate could be checked against, or empty.
std::string dns_name_problem(std::string_view host) {
  std::string_view name = host;
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return "empty name";
  if (name.size() > 253) return "name longer than 253 characters";
  std::size_t label = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      if (label == 0) return "empty label";
      if (label > 63) return "label longer than 63 characters";
      label = 0;
      continue;
    }
    const char c = name[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return "invalid character in name";
    ++label;
  }
  return {};
}

// ---- control characters -----------------------------------------------------

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // C1 controls, U+0080..U+009F, in UTF-8.
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

}  // namespace

// ---- errors ------------------------------------------------------------------

IoError IoError::os(int code) { return IoError{code, 0, std::strerror(code)}; }
IoError IoError::tls(unsigned long code, std::string text) { return IoError{0, code, std::move(text)}; }
IoError IoError::write_zero() { return IoError{0, 0, "failed to write whole buffer"}; }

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
  if (error.tls_code != 0) {
    return is_not_tls_reason(error.tls_code) ? ConnectError::tls_not_offered(error.text) : ConnectError::tls(error.text);
  }
  const std::string ctx(context);
  if (error.code == ECONNREFUSED) return ConnectError::refused(ctx + ": " + error.text);
  if (error.code == EAGAIN || error.code == EWOULDBLOCK || error.code == ETIMEDOUT) {
    return ConnectError::timeout(ctx + ": timed out");
  }
  return ConnectError::io(ctx + ": " + error.text);
}

std::uint64_t burst_bytes(std::uint32_t bitrate_kbps) {
  return std::max<std::uint64_t>(std::uint64_t{bitrate_kbps} * 375 / 2, 8192);
}

util::Result<void, ConnectError> check_request(const SourceRequest& request) {
  const std::pair<const char*, const std::string*> fields[] = {
      {"host", &request.host}, {"mount", &request.mount}, {"username", &request.username},
      {"password", &request.password}};
  for (const auto& [name, value] : fields) {
    if (has_control_character(*value)) return util::err(ConnectError::protocol(std::string(name) + " contains a control character"));
  }
  return {};
}

// ---- the connection ----------------------------------------------------------

SourceConn::SourceConn(SourceConn&&) noexcept = default;

SourceConn& SourceConn::operator=(SourceConn&& other) noexcept {
  if (this != &other) {
    abort();
    fd_ = std::move(other.fd_);
    ssl_ = std::move(other.ssl_);
  }
  return *this;
}

SourceConn::~SourceConn() { abort(); }

util::Result<std::size_t, IoError> SourceConn::read(void* buf, std::size_t n) {
  if (!fd_) return util::err(IoError::os(EBADF));
  if (ssl_) {
    std::size_t got = 0;
    const int rc = SSL_read_ex(ssl_.get(), buf, n, &got);
    if (rc == 1) return got;
    const int kind = SSL_get_error(ssl_.get(), rc);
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
  if (data.empty()) return std::size_t{0};
  if (ssl_) {
    std::size_t done = 0;
    const int rc = SSL_write_ex(ssl_.get(), data.data(), data.size(), &done);
    if (rc == 1) return done;
    return util::err(ssl_failure(ssl_.get(), rc));
  }
  const ssize_t done = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
  if (done < 0) return util::err(IoError::os(errno));
  return static_cast<std::size_t>(done);
}

util::Result<void, IoError> SourceConn::write_all(std::string_view data) {
  while (!data.empty()) {
    auto done = write(data);
    if (!done) {
      if (done.error().code == EINTR) continue;
      return util::err(std::move(done).error());
    }
    if (*done == 0) return util::err(IoError::write_zero());
    data.remove_prefix(*done);
  }
  return {};
}

util::Result<void, IoError> SourceConn::set_read_timeout(std::optional<std::chrono::milliseconds> limit) {
  if (set_timeout(fd_.get(), SO_RCVTIMEO, limit) != 0) return util::err(IoError::os(errno));
  return {};
}

util::Result<void, IoError> SourceConn::set_write_timeout(std::optional<std::chrono::milliseconds> limit) {
  if (set_timeout(fd_.get(), SO_SNDTIMEO, limit) != 0) return util::err(IoError::os(errno));
  return {};
}

void SourceConn::close() {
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
  ssl_.reset();
  fd_.reset();
}

// ---- connecting ----------------------------------------------------------------

ScopedResolverForTesting::ScopedResolverForTesting(ResolveFn fn) : previous_(std::move(resolver_override())) {
  resolver_override() = std::move(fn);
}

ScopedResolverForTesting::~ScopedResolverForTesting() { resolver_override() = std::move(previous_); }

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
  KB_TRY_VOID(check_request(request));
  KB_TRY(util::UniqueFd fd, connect_tcp(request.host, port, std::chrono::seconds(5)));
  SourceConn conn(std::move(fd));
  const int one = 1;
  ::setsockopt(conn.socket(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (auto r : {conn.set_read_timeout(std::chrono::seconds(10)), conn.set_write_timeout(std::chrono::seconds(5))}) {
    if (!r) return util::err(ConnectError::io(r.error().text));
  }
  if (request.burst != 0) {
    const int size = static_cast<int>(std::min<std::uint64_t>(request.burst, 1u << 30));
    ::setsockopt(conn.socket(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  if (!request.tls) return conn;

  const bool ip = is_ip_literal(request.host);
  if (!ip) {
    if (const std::string problem = dns_name_problem(request.host); !problem.empty()) {
      return util::err(ConnectError::tls("invalid server name " + request.host + ": " + problem));
    }
  }
  ERR_clear_error();
  conn.ssl_.reset(SSL_new(config_.get()));
  BIO* bio = conn.ssl_ ? BIO_new(nosignal_method()) : nullptr;
  if (!conn.ssl_ || bio == nullptr) {
    const unsigned long code = ERR_peek_error();
    ERR_clear_error();
    return util::err(ConnectError::tls(code != 0 ? tls::openssl_error_text(code) : "cannot create a TLS connection"));
  }
  static_cast<SockBio*>(BIO_get_data(bio))->fd = conn.socket();
  SSL_set_bio(conn.ssl_.get(), bio, bio);
  // The peer is checked as the address or name it was reached by; SNI goes
  // out for names only (an address in SNI is not allowed).
  const int named = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(conn.ssl_.get()), request.host.c_str())
                       : SSL_set1_host(conn.ssl_.get(), request.host.c_str()) &
                             static_cast<int>(SSL_set_tlsext_host_name(conn.ssl_.get(), request.host.c_str()));
  if (named != 1) {
    const unsigned long code = ERR_peek_error();
    ERR_clear_error();
    return util::err(ConnectError::tls("invalid server name " + request.host + ": " +
                                       (code != 0 ? tls::openssl_error_text(code) : "not usable")));
  }
  const int rc = SSL_connect(conn.ssl_.get());
  if (rc != 1) return util::err(io_to_connect_error(ssl_failure(conn.ssl_.get(), rc), "TLS handshake"));
  // After the handshake a peer that just closes its socket is read as the
  // end of the stream, as with a plain connection.
  SSL_set_options(conn.ssl_.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  return conn;
}

}  // namespace kestrun_broadcaster_core::icecast::transport
