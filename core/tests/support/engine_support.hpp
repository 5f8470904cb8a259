#pragma once
// Fakes for the engine's tests: inputs whose ring the test fills (by hand or
// from a real-time feeder thread), an opener whose answer per device the test
// sets (an input, an error, or an open that hangs until released), and
// stream outputs whose queues the test drains or leaves full.

#include "audio/engine.hpp"
#include "audio/input.hpp"
#include "audio/processor.hpp"
#include "icecast/sink.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrun_broadcaster_core::audio {

// Reaches into the processor's state.
struct ProcessorTestAccess {
  static const SignalChain& chain(const Processor& p) { return p.chain_; }
  static bool has_input(const Processor& p) { return p.input_.has_value(); }
  static std::string input_name(const Processor& p) { return p.input_ ? p.input_->name : std::string(); }
  static const std::optional<std::string>& desired(const Processor& p) { return p.desired_device_; }
  static bool open_in_flight(const Processor& p) { return p.in_flight_.has_value(); }
  static std::size_t held(const Processor& p) { return p.held_.size(); }
  static Processor::Clock::time_point next_open(const Processor& p) { return p.next_open_; }
  static std::shared_ptr<capture::InputHealth> health(const Processor& p) {
    return p.input_ ? p.input_->health : nullptr;
  }
};

}  // namespace kestrun_broadcaster_core::audio

namespace kb_engine_test {

namespace audio = kestrun_broadcaster_core::audio;
namespace capture = kestrun_broadcaster_core::audio::capture;
namespace runtime = kestrun_broadcaster_core::runtime;
namespace sink = kestrun_broadcaster_core::icecast::sink;
namespace api = kestrun_broadcaster_core::api;
namespace util = kestrun_broadcaster_core::util;
using Frame = kestrun_broadcaster_core::encoder::mp3frame::Frame;
using Clock = std::chrono::steady_clock;

// Counts the closes of one input and says on which thread it happened.
struct CloseLog {
  std::atomic<int> closes{0};
  std::atomic<std::thread::id> closed_on{};
};

// The producer side of a fake input, kept by the test.
struct FakeFeed {
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
  std::shared_ptr<std::optional<runtime::RingProducer>> producer =
      std::make_shared<std::optional<runtime::RingProducer>>();
  std::shared_ptr<capture::InputHealth> health;
  std::shared_ptr<CloseLog> close_log = std::make_shared<CloseLog>();

  // Pushes samples and records a delivery.
  std::size_t push(const std::vector<float>& samples);
  // The reading side has taken everything pushed (false once the input is closed).
  bool all_taken() const;
  bool closed() const { return close_log->closes.load() > 0; }
};

// An input that is open until dropped; its ring holds `capacity` samples.
capture::OpenInput make_fake_input(std::string name, std::uint32_t rate, std::uint16_t channels, FakeFeed& feed,
                                   std::size_t capacity = 96000, bool silence_tolerant = false);

// A thread that feeds a sine of `amplitude` at `frequency` into a fake input in
// real time, 10 ms at a time on an absolute schedule, until stopped or until
// `stop_delivering` is set (the input then stays open but silent).
class ToneFeeder {
public:
  ToneFeeder(FakeFeed feed, std::uint32_t rate, std::uint16_t channels, float amplitude, double frequency);
  ~ToneFeeder();
  std::atomic<bool> stop_delivering{false};

private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// An opener whose answer per device id the test sets. Unknown devices fail
// with "input device \"{}\" not found".
class FakeOpener {
public:
  struct Answer {
    enum class Kind { Open, Fail, Hang } kind = Kind::Open;
    std::uint32_t rate = 44100;
    std::uint16_t channels = 2;
    bool silence_tolerant = false;
    bool tone = false;  // feed a real-time tone into every input opened
    std::string error;
  };

  void set(const std::optional<std::string>& device, Answer answer);
  // Lets every open hanging now return (with the answer set by then).
  void release_hangs();

  capture::InputOpener opener();

  int calls() const;
  std::vector<Clock::time_point> call_times() const;
  std::vector<std::thread::id> call_threads() const;
  // The device of every open asked for, in order.
  std::vector<std::optional<std::string>> call_devices() const;
  // The feed of the last input opened for `device`.
  std::optional<FakeFeed> last_feed(const std::optional<std::string>& device) const;
  // Waits until `n` opens have been asked for.
  bool wait_calls(int n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  FakeOpener();
  ~FakeOpener();
  FakeOpener(const FakeOpener&) = delete;
  FakeOpener& operator=(const FakeOpener&) = delete;

  struct State;

private:
  // Shared with the opener function, which "input-open" may still run after
  // the test has let go of this object (a hung open).
  std::shared_ptr<State> s_;
};

// One stream output as the engine sees it, with the test holding the queue's
// receiving side.
struct FakeOutput {
  explicit FakeOutput(std::uint32_t rate = 44100, bool connected = true);
  FakeOutput(std::size_t capacity, bool connected);
  std::shared_ptr<sink::SinkShared> shared = std::make_shared<sink::SinkShared>();
  std::optional<sink::SinkFeed> feed;
  std::optional<runtime::BoundedReceiver<Frame>> frames;
  // Takes every frame queued now.
  std::size_t drain();
  // Takes every frame queued now, in the order queued, and keeps them.
  std::size_t take(std::vector<Frame>& into);
};

// A group of one encoder (128 kbit/s at `rate`) feeding the given outputs.
audio::OutputGroup make_group(std::uint32_t rate, const std::vector<FakeOutput*>& outputs, std::uint32_t kbps = 128);

}  // namespace kb_engine_test
