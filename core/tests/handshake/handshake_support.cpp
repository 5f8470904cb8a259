#include "handshake/handshake_support.hpp"

#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace handshake_test {

transport::SourceRequest icecast_request(std::uint16_t port, std::string mount, std::string password) {
  transport::SourceRequest r;
  r.host = "127.0.0.1";
  r.port = port;
  r.mount = std::move(mount);
  r.username = "source";
  r.password = std::move(password);
  r.user_agent = "KestrunBroadcaster/0.1.0";
  r.name = "Test FM";
  r.description = "Test FM";
  r.genre = "test";
  r.url = "http://example.invalid/";
  r.kind = api::ServerKind::Icecast;
  r.bitrate = 128;
  r.burst = transport::burst_bytes(128);
  r.expect_continue = true;
  return r;
}

transport::SourceRequest shoutcast_request(api::ServerKind kind, std::uint16_t port, std::string password) {
  transport::SourceRequest r = icecast_request(port, "/", std::move(password));
  r.kind = kind;
  r.expect_continue = false;
  return r;
}

Transport::Transport(const kb_test::TestCa* ca)
    : file_("SSL_CERT_FILE", (empty_ / "none.pem").string()), dir_("SSL_CERT_DIR", (empty_ / "none").string()) {
  auto ctx = tls::TlsContext::create(ca ? std::optional(ca->cert_file()) : std::nullopt);
  if (!ctx) throw std::runtime_error(ctx.error());
  transport_ = std::make_unique<transport::SourceTransport>(*ctx);
}

std::string listen_for(std::uint16_t port, const std::string& mount, const std::string& wanted,
                       std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  kb_test::send_all(fd, "GET " + mount + " HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: test-listener\r\n\r\n");
  std::string got = kb_test::read_until(fd, "\r\n\r\n", limit);
  const auto end = got.find("\r\n\r\n");
  std::string body = end == std::string::npos ? std::string() : got.substr(end + 4);
  if (body.find(wanted) == std::string::npos) body += kb_test::read_until(fd, wanted, limit);
  ::close(fd);
  return body;
}

}  // namespace handshake_test
