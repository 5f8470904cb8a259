#pragma once
// The byte stream under every source connection: TCP to a streaming server,
// optionally wrapped in TLS, with fixed time-outs, and its failures sorted
// into `ConnectError` kinds.
//
// Everything here blocks and runs on the caller's thread (an output's own
// thread, or a blocking job). Another thread stops a blocked connection only
// by shutting down a duplicate of its socket (`SourceConn::socket`): the
// blocked read or write then returns with an error. No write ever raises
// SIGPIPE: plain sockets send with MSG_NOSIGNAL, and TLS goes through a socket
// BIO that does the same, so a peer that resets the connection gives an error
// value.

#include "api/profile.hpp"
#include "icecast/classify.hpp"
#include "icecast/tls.hpp"
#include "util/file_reader.hpp"
#include "util/result.hpp"

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrun_broadcaster_core::icecast::transport {

using classify::ConnectError;

// Everything one connection attempt sends; built by the core, never changed.
struct SourceRequest {
  std::string host;  // host name or address literal (IPv6 without brackets)
  std::string mount;
  std::string username;
  std::string password;
  std::string user_agent;
  std::string name;
  std::string description;
  std::string genre;
  std::string url;
  api::ServerKind kind = api::ServerKind::Icecast;
  std::uint32_t sid = 1;        // SHOUTcast v2 stream id
  std::uint64_t burst = 8192;   // socket send buffer asked for, in bytes (0: leave it)
  std::uint32_t bitrate = 128;  // kbit/s
  std::uint32_t sample_rate = 44100;
  std::uint16_t port = 8000;
  std::uint16_t channels = 2;
  bool tls = false;
  bool is_public = false;
  bool expect_continue = false;
};

// The send buffer for a bit rate: 1.5 s of audio (bitrate × 375 / 2 bytes),
// at least 8192.
std::uint64_t burst_bytes(std::uint32_t bitrate_kbps);

// How long a source connection's write may wait for the server to take data.
inline constexpr std::chrono::seconds kSourceWriteTimeout{5};

// Sets the socket's send buffer so that the size in effect is `bytes`: Linux
// doubles what it is asked for (room for its own bookkeeping), so it is asked
// for half and the result read back; a kernel that does not double is then
// asked for the whole. Failures are ignored: the kernel's default stays.
void set_send_buffer(int socket, std::uint64_t bytes);

// An I/O failure below the handshakes: the system's error number, or the TLS
// layer's own error. A socket time-out shows as EAGAIN (also from TLS, where
// it surfaces as "want read/write").
struct IoError {
  int code = 0;            // errno; 0 when `tls_code` says what failed
  unsigned long tls_code = 0;  // OpenSSL's packed error code
  std::string text;        // the system's or OpenSSL's text

  static IoError os(int code);
  static IoError tls(unsigned long code, std::string text);
  // A write that moved no byte.
  static IoError write_zero();

  bool operator==(const IoError&) const = default;
};

// The one mapping from an I/O failure to a `ConnectError`: a TLS error whose
// reason says the peer's bytes are no TLS record gives TlsNotOffered, any
// other TLS error Tls (both with OpenSSL's text, no context); ECONNREFUSED
// gives Refused "{context}: {text}"; EAGAIN and ETIMEDOUT give Timeout
// "{context}: timed out"; anything else Io "{context}: {text}".
ConnectError io_to_connect_error(const IoError& error, std::string_view context);

// Whether an OpenSSL error means the peer answered with bytes that are no TLS
// record at all (wrong version number, an HTTP reply, ...).
bool is_not_tls_reason(unsigned long tls_code);

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

// One open source connection, plain or TLS; owned by one thread.
class SourceConn {
public:
  SourceConn(SourceConn&&) noexcept;
  SourceConn& operator=(SourceConn&&) noexcept;
  ~SourceConn();  // abort() when still open

  // Up to `n` bytes; 0 at the end of the stream.
  util::Result<std::size_t, IoError> read(void* buf, std::size_t n);
  // Some of `data` (at least one byte on success).
  util::Result<std::size_t, IoError> write(std::string_view data);
  // All of `data`, retrying interrupted writes; a write that moves nothing fails.
  util::Result<void, IoError> write_all(std::string_view data);
  // Nothing is buffered above the socket, so there is nothing to push.
  util::Result<void, IoError> flush() { return {}; }

  // The socket's read time-out; none: reads wait as long as it takes.
  util::Result<void, IoError> set_read_timeout(std::optional<std::chrono::milliseconds> limit);
  util::Result<void, IoError> set_write_timeout(std::optional<std::chrono::milliseconds> limit);

  // The TCP socket (for the caller's stop registration, which duplicates it).
  int socket() const { return fd_.get(); }
  bool is_tls() const { return ssl_ != nullptr; }
  bool is_open() const { return static_cast<bool>(fd_); }

  // Orderly end: for TLS the close notification is sent when it can be, then
  // the socket is shut down both ways and closed. Errors are ignored.
  void close();
  // The socket shut down and closed at once, no TLS close notification.
  void abort();

private:
  friend class SourceTransport;
  explicit SourceConn(util::UniqueFd fd) : fd_(std::move(fd)) {}

  util::UniqueFd fd_;
  SslPtr ssl_;
};

// Resolves `host` and connects to `port`, trying each address in the
// resolver's order with a connect limit of `timeout` each. Errors: Dns
// "resolve {host}: {text}" or "resolve {host}: no address"; else the last
// attempt's failure through `io_to_connect_error` with "connect {host}:{port}".
util::Result<util::UniqueFd, ConnectError> connect_tcp(std::string_view host, std::uint16_t port,
                                                       std::chrono::seconds timeout);

// The caller's stop registration: called once with the connection's socket,
// right after the connection is up and before anything is sent; false means
// the output is being stopped. (The caller keeps a duplicate of the socket to
// shut down from its stopping thread.)
using Register = std::function<bool(int socket)>;

// An opened source connection and the banner the server gave, if any.
struct Opened {
  SourceConn conn;
  std::optional<std::string> banner;
};

// The port a source connects to: SHOUTcast sources take the one after the
// listener port (saturating at 65535), Icecast sources the port itself.
std::uint16_t source_port(const SourceRequest& request);

// The Icecast request head: PUT (HTTP/1.1) or SOURCE (HTTP/1.0), Basic
// authorization, the station's ice- headers, "Expect: 100-continue" for a PUT
// that asks for it, and the empty line.
std::string icecast_head(const SourceRequest& request, bool use_source);

// Reads and judges the reply to the head: the banner on success, else the
// failure (Http for a status outside 200..299, with the cleaned body).
util::Result<std::optional<std::string>, ConnectError> read_reply(SourceConn& conn, bool expect_continue);

// "{password}:#{sid}" (SHOUTcast v2) or "{password}" (v1), then CR LF.
std::string shoutcast_password_line(const SourceRequest& request);
// Reads the SHOUTcast server's one-line answer to the password.
util::Result<void, ConnectError> read_shoutcast_reply(SourceConn& conn);
// Judges that line: "OK..." accepts; an HTTP status line is ShoutcastHttp;
// anything else ShoutcastRefused.
util::Result<void, ConnectError> shoutcast_line(std::string_view line);
// The icy- header block sent after the login is accepted.
std::string shoutcast_headers(const SourceRequest& request);

// The shared connector of all outputs, the probe and the connection test.
// Immutable after construction; any number of threads may use it at once.
class SourceTransport {
public:
  // Takes a client configuration from `tls` with no ALPN protocol.
  explicit SourceTransport(const tls::TlsContext& tls);

  // TCP (5 s per address), no-delay, read time-out 10 s, write time-out 5 s,
  // the send buffer at `request.burst`, and TLS when `request.tls` is set
  // (the peer's chain and name checked). A request whose host, mount, user
  // name or password holds a control character is refused before anything
  // is sent: Protocol "{field} contains a control character".
  util::Result<SourceConn, ConnectError> connect(const SourceRequest& request, std::uint16_t port) const;

  // Opens a source connection of the request's kind: the SHOUTcast login,
  // or an Icecast PUT that falls back to SOURCE when the server refuses the
  // method (400, 405, 501).
  util::Result<Opened, ConnectError> open_detailed(const SourceRequest& request, const Register& reg) const;
  // One Icecast attempt with one method.
  util::Result<Opened, ConnectError> open_icecast(const SourceRequest& request, bool use_source,
                                                  const Register& reg) const;

  // After a failed attempt, looks at the server once more to find a wrong
  // TLS choice, a wrong port or a wrong server kind: returns a more telling
  // error, or `error` unchanged. At most one TLS test and two plain requests
  // of 3 s each; never fails.
  ConnectError probe(const SourceRequest& request, const ConnectError& error) const;
  // One plain "GET /" and whatever the server answers within 3 s (at most
  // 2048 bytes, up to the end of the head); none when nothing came.
  std::optional<std::string> plain_get(const std::string& host, std::uint16_t port) const;

  const tls::ClientConfig& config() const { return config_; }

private:
  util::Result<Opened, ConnectError> open_shoutcast(const SourceRequest& request, const Register& reg) const;
  bool speaks_tls(const std::string& host, std::uint16_t port) const;

  tls::ClientConfig config_;
};

// Whether a failed TLS handshake's OpenSSL error can only come from a TLS
// peer: an alert it sent, a certificate that failed the check, a protocol
// or cipher choice of its own that does not fit ours.
bool is_tls_peer_reason(unsigned long tls_code);

// Refuses a request whose host, mount, user name or password holds a control
// character (CR, LF, any other C0 control, DEL, or a C1 control).
util::Result<void, ConnectError> check_request(const SourceRequest& request);

}  // namespace kestrun_broadcaster_core::icecast::transport
