#pragma once
// A scripted stand-in for the sound server's socket, for what a real server
// will not do: answer out of order, refuse the cookie, or never answer. It
// serves one connection at a time and answers each request packet through
// `answer`.

#include "audio/pulse_proto.hpp"
#include "support/test_support.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

namespace kb_pulse_test {

namespace pulse = kestrun_broadcaster_core::audio::pulse;

struct Request {
  std::uint32_t command = 0;
  std::uint32_t seq = 0;
  std::vector<std::uint8_t> body;
};

class FakePulse {
public:
  // The payload to send back, or none to stay silent (the connection stays open).
  using Answer = std::function<std::optional<std::vector<std::uint8_t>>(const Request&)>;

  explicit FakePulse(Answer answer);
  ~FakePulse();
  FakePulse(const FakePulse&) = delete;
  FakePulse& operator=(const FakePulse&) = delete;

  const std::filesystem::path& socket() const { return path_; }
  // Every request received so far.
  std::vector<Request> requests() const;
  // Whether a client has closed its end.
  bool client_closed() const { return closed_.load(); }

  // Answers that follow the protocol: AUTH with `version`, the client name
  // with index 7, and everything else with an empty reply.
  static std::optional<std::vector<std::uint8_t>> polite(const Request& r, std::uint16_t version = 35);
  static std::vector<std::uint8_t> reply(std::uint32_t seq, const pulse::TagWriter& fields = {});
  static std::vector<std::uint8_t> error(std::uint32_t seq, std::uint32_t code);

private:
  void run();

  kb_test::TempDir dir_;
  std::filesystem::path path_;
  Answer answer_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> closed_{false};
  mutable std::mutex lock_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace kb_pulse_test
