#pragma once
// A listener of one mount of a local server: reads the stream as it comes on
// a thread of its own, and notes how much it heard and whether the connection
// ended, so a test can tell an interrupted broadcast.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace kb_test {

class StreamListener {
public:
  // Connects to 127.0.0.1:`port` and asks for `mount`; a failed connection
  // counts as ended at once.
  StreamListener(std::uint16_t port, const std::string& mount);
  ~StreamListener();
  StreamListener(const StreamListener&) = delete;
  StreamListener& operator=(const StreamListener&) = delete;

  // Bytes read so far, the reply head included.
  std::uint64_t bytes() const { return bytes_.load(); }
  // The server closed the connection or it failed.
  bool ended() const { return ended_.load(); }

private:
  void run();

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::atomic<std::uint64_t> bytes_{0};
  std::thread thread_;
};

}  // namespace kb_test
