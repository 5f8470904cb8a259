/*
 * Gives network tests their sockets on 127.0.0.1. Listeners let the kernel choose a port and keep
 * it, while the free-port functions only test a port by binding it and let it go again, so another
 * process can still take it. ScriptedServer runs accept, script and close on one thread, and
 * shares atomics with the destructor so that it can be ended in the middle of a script. The read
 * helpers work against one deadline for the whole read.
 */
#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <random>
#include <stdexcept>

namespace kb_test {
namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll() takes a negative timeout as no limit at all.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// A failed bind gives -1, which port_free() reads as taken; a failed socket() throws. With port 0
// the kernel chooses, so the real number is read back into `actual`.
int bound_socket(std::uint16_t port, std::uint16_t& actual) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  actual = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

LoopbackListener::LoopbackListener(int backlog) {
  fd_ = bound_socket(0, port_);
  if (fd_ < 0 || ::listen(fd_, backlog) != 0) throw std::runtime_error("cannot listen on 127.0.0.1");
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

// A poll that fails or is interrupted by a signal gives -1 too, just like a timeout.
int LoopbackListener::accept(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0 || (p.revents & POLLIN) == 0) return -1;
  return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

namespace {

// Ports handed to servers that bind them later (icecast2 reads them from its
// configuration) are drawn below the kernel's ephemeral range: a port from
// that range may be taken meanwhile by any outgoing connection of the tests
// running beside this one, and the server would then fail to listen.
std::uint16_t ephemeral_low() {
  unsigned low = 32768;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    unsigned lo = 0, hi = 0;
    // pick_ports() draws from 10000 upwards, so a range that starts too low would leave it little
    // or nothing: a start of 1024 would put its upper bound below its lower one. The default is
    // kept then.
    if (std::fscanf(f, "%u %u", &lo, &hi) == 2 && lo > 12000) low = lo;
    std::fclose(f);
  }
  return static_cast<std::uint16_t>(low);
}

bool port_free(std::uint16_t port) {
  std::uint16_t actual = 0;
  const int fd = bound_socket(port, actual);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::uint16_t pick_ports(int count) {
  static std::mt19937 rng{std::random_device{}()};
  static std::mutex rng_mutex;
  // Leaves room for the last port of the group: with 32768 and a count of 2, the highest draw is
  // 32766 and its pair ends at 32767.
  const std::uint16_t high = static_cast<std::uint16_t>(ephemeral_low() - count);
  constexpr std::uint16_t low = 10000;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::uint16_t port = 0;
    {
      // The generator is shared by all threads, so each draw is locked; the slower bind tests run
      // outside the lock.
      std::lock_guard<std::mutex> hold(rng_mutex);
      port = static_cast<std::uint16_t>(std::uniform_int_distribution<unsigned>(low, high)(rng));
    }
    bool all = true;
    for (int i = 0; i < count && all; ++i) all = port_free(static_cast<std::uint16_t>(port + i));
    if (all) return port;
  }
  throw std::runtime_error("no free port below the ephemeral range");
}

}  // namespace

std::uint16_t free_port() { return pick_ports(1); }

std::uint16_t free_port_pair() { return pick_ports(2); }

ScriptedServer::ScriptedServer(Script script) : script_(std::move(script)) {
  thread_ = std::thread([this] {
    // A script writing to a peer that has gone must not kill the test
    // process: SIGPIPE raised by a write goes to the writing thread, and
    // stays pending here. The test's own threads keep the default action.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
    while (!stop_.load()) {
      // The short limit lets the loop look at stop_ again when nobody connects.
      const int fd = listener_.accept(std::chrono::milliseconds(50));
      if (fd < 0) continue;
      // Stored before stop_ is read again, while the destructor sets stop_ before it reads
      // current_. So either the script is skipped here or the destructor sees the socket and shuts
      // it down.
      current_.store(fd);
      const int index = accepted_.fetch_add(1);
      if (!stop_.load()) script_(fd, index);
      current_.store(-1);
      ::close(fd);
      finished_.fetch_add(1);
    }
  });
}

ScriptedServer::~ScriptedServer() {
  stop_.store(true);
  // Shut down, not closed: this wakes a script blocked on the socket, and the thread still does
  // the close. It must come before the join, which would otherwise wait for the script.
  if (const int fd = current_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  thread_.join();
}

std::string read_until(int fd, std::string_view marker, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string got;
  // An empty marker would be found at once in any string, so it is tested first and means reading
  // to the end.
  while (marker.empty() || got.find(marker) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // The end of the stream and an error both end the read with what came so far, so a caller must
    // look for the marker itself.
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

std::string read_to_end(int fd, std::chrono::milliseconds limit) { return read_until(fd, {}, limit); }

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // send() may take only a part, so the next turn goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void reset_on_close(int fd) {
  // Linger on with zero seconds: the close drops unsent data and sends a reset.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

}  // namespace kb_test
