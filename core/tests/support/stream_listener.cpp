/*
 * Requests one mount over loopback and counts the reply's bytes on a background thread, with
 * atomics carrying the stop request in and the results out.
 */
#include "support/stream_listener.hpp"

#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kb_test {

StreamListener::StreamListener(std::uint16_t port, const std::string& mount) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      !send_all(fd_, "GET " + mount + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")) {
    ended_ = true;
    return;
  }
  thread_ = std::thread([this] { run(); });
}

StreamListener::~StreamListener() {
  // run() must be joined before the close, or it could poll a descriptor number already reused
  // elsewhere.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

void StreamListener::run() {
  char buf[8192];
  while (!stop_.load()) {
    pollfd p{fd_, POLLIN, 0};
    // The 100 ms timeout lets a silent stream notice stop_, which bounds the destructor's wait.
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      ended_ = true;
      return;
    }
    bytes_ += static_cast<std::uint64_t>(n);
  }
}

}  // namespace kb_test
