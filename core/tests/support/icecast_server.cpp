#include "support/icecast_server.hpp"

#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>

namespace kb_test {
namespace {

namespace fs = std::filesystem;

bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The plain port's status page, or nothing when no server answers.
std::string status_page(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  std::string out;
  timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET /status-json.xsl HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

std::string listen_socket(std::uint16_t port, const std::string& extra) {
  return "  <listen-socket><port>" + std::to_string(port) + "</port><bind-address>127.0.0.1</bind-address>" + extra +
         "</listen-socket>\n";
}

}  // namespace

IcecastServer::IcecastServer(Options options)
    : options_(std::move(options)), ca_("Icecast test CA", TestCa::KeyType::Rsa) {
  const IssuedCert cert = ca_.issue({"localhost", "127.0.0.1"}, "icecast");
  // Icecast drops to nobody after start: its folder and files must be open to it.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  fs::create_directory(dir_ / "log");
  fs::permissions(dir_ / "log", fs::perms::all);
  fs::copy_file(cert.combined_file, dir_ / "icecast.pem");
  fs::permissions(dir_ / "icecast.pem", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                            fs::perms::others_read);

  // Ports are drawn at random and bound by icecast2 only later, so another
  // test's server may take one of them meanwhile: this server then fails to
  // listen there while the other answers. The status page names the server
  // by its folder; a server that is not this one means new ports.
  location_ = dir_.path().filename().string();
  for (int attempt = 1;; ++attempt) {
    write_config();
    try {
      start();
      return;
    } catch (const std::runtime_error&) {
      if (attempt == 5) throw;
    }
  }
}

void IcecastServer::write_config() {
  plain_port_ = free_port_pair();
  tls_port_ = free_port();
  shoutcast_port_ = free_port_pair();
  const std::string dir = dir_.path().string();
  std::string xml = "<icecast>\n";
  xml += "  <location>" + location_ + "</location>\n  <admin>test@localhost</admin>\n  <hostname>127.0.0.1</hostname>\n";
  xml += "  <limits><clients>32</clients><sources>" + std::to_string(options_.max_sources) +
         "</sources><queue-size>524288</queue-size><client-timeout>30</client-timeout>"
         "<header-timeout>15</header-timeout><source-timeout>10</source-timeout>"
         "<burst-on-connect>1</burst-on-connect><burst-size>65535</burst-size></limits>\n";
  xml += "  <authentication><source-password>" + options_.source_password +
         "</source-password><admin-user>admin</admin-user><admin-password>admin-secret</admin-password>"
         "</authentication>\n";
  xml += listen_socket(plain_port_, "");
  xml += listen_socket(tls_port_, "<ssl>1</ssl>");
  xml += listen_socket(shoutcast_port_, std::string("<shoutcast-mount>") + kShoutcastMount + "</shoutcast-mount>");
  xml += "  <fileserve>1</fileserve>\n";
  xml += "  <paths><basedir>" + dir + "</basedir><logdir>" + dir + "/log</logdir>"
         "<webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot>"
         "<ssl-certificate>" + dir + "/icecast.pem</ssl-certificate></paths>\n";
  xml += "  <logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>4</loglevel>"
         "</logging>\n";
  xml += "  <security><chroot>0</chroot><changeowner><user>nobody</user><group>nogroup</group></changeowner>"
         "</security>\n";
  xml += "</icecast>\n";
  config_ = dir_ / "icecast.xml";
  write_file(config_, xml);
  fs::permissions(config_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read |
                               fs::perms::group_read);
}

IcecastServer::~IcecastServer() { stop(); }

void IcecastServer::stop() {
  if (!child_) return;
  child_->stop();
  child_.reset();
}

void IcecastServer::start() {
  // A restarted icecast2 has been seen to log its start and then answer on
  // none of its ports under a heavy test load: one that has ended by itself
  // is started again on the same ports, at most three times. One that runs
  // but is slow is left alone (its clients may be connected already).
  std::string ended;
  for (int attempt = 1;; ++attempt) {
    stop();
    ChildProcess::Options opts;
    opts.output = dir_ / "stdout.log";
    child_ = std::make_unique<ChildProcess>(std::vector<std::string>{"icecast2", "-c", config_.string()}, opts);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(25);
    for (;;) {
      if (accepts(plain_port_) && accepts(tls_port_) && accepts(shoutcast_port_) &&
          accepts(static_cast<std::uint16_t>(shoutcast_port_ + 1)) &&
          status_page(plain_port_).find("\"" + location_ + "\"") != std::string::npos) {
        return;
      }
      std::optional<int> status;
      try {
        status = child_->wait(std::chrono::milliseconds(0));
      } catch (const std::runtime_error&) {
        // still running
      }
      if (status) {
        ended = "; it ended with status " + std::to_string(*status);
        if (attempt < 3) break;
      }
      if (status || std::chrono::steady_clock::now() >= deadline) {
        const std::string log = error_log();
        stop();
        throw std::runtime_error("icecast2 did not come up on 127.0.0.1:" + std::to_string(plain_port_) + ended +
                                 ": " + log);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // poll interval; waits for the ports
    }
  }
}

std::string IcecastServer::error_log() const {
  std::string out;
  for (const char* name : {"stdout.log", "log/error.log"}) {
    std::ifstream in(dir_ / name);
    out += std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

}  // namespace kb_test
