#pragma once
// Shared by the output tests: source requests and specs, a transport that
// trusts a test CA, the engine running its development tone into output
// groups, mpg123 as a listener and a judge of the decoded level, a watcher
// that stamps each attempt of an output, and loopback servers that accept a
// source and then read everything, nothing, or never answer at all.

#include "audio/engine.hpp"
#include "icecast/sink_thread.hpp"
#include "icecast/transport.hpp"
#include "runtime/watch.hpp"

#include "support/loopback.hpp"
#include "support/test_ca.hpp"
#include "support/test_support.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sink_test {

namespace kb = kestrun_broadcaster_core;
namespace sink = kb::icecast::sink;
namespace transport = kb::icecast::transport;
namespace api = kb::api;
namespace util = kb::util;
using Clock = std::chrono::steady_clock;

inline constexpr std::uint32_t kRate = 44100;

// An Icecast source request for host:port/mount with the fixture's password.
transport::SourceRequest request_for(std::uint16_t port, std::string mount, std::string host = "127.0.0.1");
// A spec around `request`: a backend-managed output when `kind` is none.
sink::SinkSpec spec_for(transport::SourceRequest request, std::string target, std::int64_t stream_id,
                        std::optional<api::ServerKind> kind = std::nullopt);

// A shared transport trusting `ca` besides the machine's store.
std::shared_ptr<const transport::SourceTransport> make_transport(const kb_test::TestCa* ca = nullptr);

// The audio engine on its development tone ("kestrun:tone", no leveller), its
// one 128 kbit/s encoder feeding `feeds`.
class ToneEngine {
public:
  explicit ToneEngine(const std::vector<sink::SinkFeed>& feeds);
  ~ToneEngine();
  // Replaces the output groups (an empty list stops encoding).
  void set_feeds(const std::vector<sink::SinkFeed>& feeds);
  // Waits until the levels show the tone rather than the silence the engine
  // encodes until its input has opened.
  bool wait_for_tone(std::chrono::milliseconds limit);

private:
  std::optional<kb::audio::AudioEngine> engine_;
  std::optional<kb::runtime::WatchReceiver<api::Levels>> levels_;
};

// mpg123 decoding `frames` MP3 frames of a mount from the plain port,
// mixed to mono, as 16-bit samples, and what it said on its way.
struct Decoded {
  std::vector<std::int16_t> samples;
  std::string errors;
};
Decoded decode_mount(std::uint16_t port, const std::string& mount, int frames, std::chrono::milliseconds limit);

// What the decoded audio after its first second says of a tone.
struct ToneCheck {
  double median_rms = 0;     // of the 50 ms windows, full scale 1.0
  double lowest_rms = 0;     // the quietest 50 ms window
  double crossings_per_s = 0;  // upward zero crossings per second
  double seconds = 0;        // judged
};
ToneCheck check_tone(const std::vector<std::int16_t>& mono, std::uint32_t rate);

// Stamps every attempt of an output: a poller that notes the time whenever
// the status's `reconnects` grows (each attempt after the first adds one).
class AttemptWatch {
public:
  explicit AttemptWatch(std::shared_ptr<sink::SinkShared> shared);
  ~AttemptWatch();
  // The start times of the attempts after the first, in order.
  std::vector<Clock::time_point> attempts() const;
  // The states seen, in order, without repeats.
  std::vector<api::SinkState> states() const;

private:
  std::shared_ptr<sink::SinkShared> shared_;
  mutable std::mutex lock_;
  std::vector<Clock::time_point> attempts_;
  std::vector<api::SinkState> states_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A loopback server that takes Icecast sources: answers each request head
// with "200 OK" and then reads everything (counting bytes), or stops reading
// at once with a receive buffer of a few kilobytes, or (`Silent`) never
// answers and never reads (`spoken` counts the connections whose client has
// sent something, unread: a TLS client's hello).
class FakeSourceServer {
public:
  enum class Mode { Reading, NotReading, Silent };
  explicit FakeSourceServer(Mode mode);
  ~FakeSourceServer();
  std::uint16_t port() const { return listener_.port(); }
  int connections() const { return connections_.load(); }
  std::uint64_t bytes() const { return bytes_.load(); }
  int spoken() const { return spoken_.load(); }

private:
  void serve(int fd);

  Mode mode_;
  kb_test::LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> spoken_{0};
  std::atomic<std::uint64_t> bytes_{0};
  std::mutex lock_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// Parses the "retry_in=" of every warning or debug line of this output's
// mount that carries one, in order, in seconds.
std::vector<double> logged_delays(const kb_test::CapturedLog& log, const std::string& mount);

// When each of the lines `logged_delays` reads was written, in the same order.
std::vector<Clock::time_point> logged_delay_times(const kb_test::CapturedLog& log, const std::string& mount);

// When each "sink state" line of this output that entered `state` was written.
std::vector<Clock::time_point> logged_state_times(const kb_test::CapturedLog& log, const std::string& mount,
                                                  const std::string& state);

// The states this output's "sink state" lines recorded, in order
// ("Connected", "Connecting", ...).
std::vector<std::string> logged_states(const kb_test::CapturedLog& log, const std::string& mount);

// Waits for the threads `stop_all` gave up, so none outlives the test.
void wait_for_given_up_threads();

}  // namespace sink_test
