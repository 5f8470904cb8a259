#pragma once
// Loopback peers for network tests: listening sockets on 127.0.0.1 at free
// ports, and a scripted server that runs a test's script on each connection
// it accepts. Nothing here leaves the machine.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace kb_test {

// A TCP socket listening on 127.0.0.1 at a free port; closed with the object.
class LoopbackListener {
public:
  explicit LoopbackListener(int backlog = 16);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }
  // One accepted connection, or -1 when none came within `limit`.
  int accept(std::chrono::milliseconds limit);

private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A port on 127.0.0.1, below the ephemeral range, that nothing listened on
// when asked (bound, then freed).
std::uint16_t free_port();
// A port p on 127.0.0.1 where p and p + 1 were both free when asked.
std::uint16_t free_port_pair();

// Accepts connections one at a time on its own thread and runs `script` on
// each (the connection's socket and its number from 0); the socket is closed
// after the script returns. The destructor shuts the listener and any
// connection in progress down, so a script blocked on a read returns.
class ScriptedServer {
public:
  using Script = std::function<void(int fd, int index)>;
  explicit ScriptedServer(Script script);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const { return listener_.port(); }
  // Connections accepted so far.
  int connections() const { return accepted_.load(); }
  // Connections whose script has returned.
  int finished() const { return finished_.load(); }

private:
  LoopbackListener listener_;
  Script script_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> finished_{0};
  std::atomic<int> current_{-1};
  std::thread thread_;
};

// Reads from `fd` until the bytes read contain `marker`, the peer
// closes, or `limit` passes; returns everything read.
std::string read_until(int fd, std::string_view marker, std::chrono::milliseconds limit = std::chrono::seconds(5));
// Everything until the peer closes (or `limit` passes).
std::string read_to_end(int fd, std::chrono::milliseconds limit = std::chrono::seconds(5));
// Sends all of `data` (MSG_NOSIGNAL); false on failure.
bool send_all(int fd, std::string_view data);
// Makes the next close of `fd` reset the connection (SO_LINGER 0).
void reset_on_close(int fd);

}  // namespace kb_test
