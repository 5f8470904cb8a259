#pragma once
// An open input as every way of capturing audio hands it to the processing
// thread: a ring of interleaved 32-bit float samples that something else keeps
// filling, the thing that keeps it filling (dropping it stops the capture),
// and a shared health record that tells the processing thread whether the
// capture is alive.
//
// Capture sides (a host-layer callback, the tone thread, a record stream) only
// ever push into the ring and write the health record's atomics; the one lock
// here, the first error's, they only try to take. So no capture thread can be
// held up by the processing thread.

#include "runtime/ring.hpp"
#include "util/result.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace kestrun_broadcaster_core::audio::capture {

// The live part of an input. Whatever keeps the audio flowing derives from
// `Live` and stops the capture in its destructor (the host layer stops its
// stream; the tone sets its stop flag and joins "tone-input"; a boxed object
// runs its own teardown). Dropping a `Source` runs that destructor.
class Source {
public:
  enum class Kind : std::uint8_t { None, Host, Tone, Boxed };

  struct Live {
    virtual ~Live() = default;
  };

  Source() = default;
  static Source host(std::unique_ptr<Live> live) { return Source(Kind::Host, std::move(live)); }
  static Source tone(std::unique_ptr<Live> live) { return Source(Kind::Tone, std::move(live)); }
  static Source boxed(std::unique_ptr<Live> live) { return Source(Kind::Boxed, std::move(live)); }

  Source(Source&&) noexcept = default;
  Source& operator=(Source&&) noexcept = default;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  Kind kind() const { return kind_; }
  // Stops the capture now (also what the destructor does).
  void reset() {
    live_.reset();
    kind_ = Kind::None;
  }

private:
  Source(Kind kind, std::unique_ptr<Live> live) : kind_(kind), live_(std::move(live)) {}

  Kind kind_ = Kind::None;
  std::unique_ptr<Live> live_;
};

// Liveness of one input, shared between its capture side and the processing
// thread. It goes from healthy to failed once and is never revived.
class InputHealth {
public:
  using Clock = std::chrono::steady_clock;

  // `start` = now, no data yet (0 ms), no error, not failed. Openers then call
  // `mark_data` at once, so a new input counts as having delivered at opening.
  static std::shared_ptr<InputHealth> create() { return std::make_shared<InputHealth>(Clock::now()); }

  explicit InputHealth(Clock::time_point start_) : start(start_) {}
  InputHealth(const InputHealth&) = delete;
  InputHealth& operator=(const InputHealth&) = delete;

  // Records a delivery of data now. Any thread; never blocks.
  void mark_data() { mark_data_at(Clock::now()); }
  void mark_data_at(Clock::time_point now) {
    const auto since = now - start;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    last_data_ms.store(ms > 0 ? static_cast<std::uint64_t>(ms) : 0, std::memory_order_relaxed);
  }

  // Records a failure: the first text wins; a text that meets the lock held by
  // another thread is dropped. `failed` is set in every case. Any thread
  // (an audio callback included); never blocks.
  void fail(std::string text) {
    if (first_error_lock_.try_lock()) {
      if (!first_error_) first_error_ = std::move(text);
      first_error_lock_.unlock();
    }
    failed.store(true, std::memory_order_release);
  }

  // The first failure recorded, if any (takes the lock: not for audio threads).
  std::optional<std::string> first_error() const {
    std::lock_guard<std::mutex> guard(first_error_lock_);
    return first_error_;
  }

  bool has_failed() const { return failed.load(std::memory_order_acquire); }

  // How long the input has delivered nothing as of `now`, floored at zero.
  std::chrono::milliseconds silence_at(Clock::time_point now) const {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
    const auto last = std::chrono::milliseconds(last_data_ms.load(std::memory_order_relaxed));
    return elapsed > last ? elapsed - last : std::chrono::milliseconds(0);
  }

  const Clock::time_point start;
  // Whole milliseconds from `start` to the last delivery of data.
  std::atomic<std::uint64_t> last_data_ms{0};
  std::atomic<bool> failed{false};

private:
  mutable std::mutex first_error_lock_;
  std::optional<std::string> first_error_;
};

// One open input, owned by the processing thread; moved, never shared.
// Dropping it stops the capture first (its `source`), then frees the rest.
struct OpenInput {
  Source source;
  std::string name;
  runtime::RingConsumer consumer;
  std::shared_ptr<InputHealth> health;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  // Only application capture: no data is normal there and means silence.
  bool silence_tolerant = false;

  OpenInput(Source source_, std::string name_, runtime::RingConsumer consumer_, std::shared_ptr<InputHealth> health_,
            std::uint32_t sample_rate_, std::uint16_t channels_, bool silence_tolerant_ = false)
      : source(std::move(source_)),
        name(std::move(name_)),
        consumer(std::move(consumer_)),
        health(std::move(health_)),
        sample_rate(sample_rate_),
        channels(channels_),
        silence_tolerant(silence_tolerant_) {}
  OpenInput(OpenInput&&) noexcept = default;
  OpenInput& operator=(OpenInput&& other) noexcept {
    if (this != &other) {
      source.reset();  // the old capture stops before its ring goes
      source = std::move(other.source);
      name = std::move(other.name);
      consumer = std::move(other.consumer);
      health = std::move(other.health);
      sample_rate = other.sample_rate;
      channels = other.channels;
      silence_tolerant = other.silence_tolerant;
    }
    return *this;
  }
  OpenInput(const OpenInput&) = delete;
  OpenInput& operator=(const OpenInput&) = delete;
  ~OpenInput() { source.reset(); }
};

// Opens the input a device id names (none = the default input); `dev_inputs`
// says whether the development inputs (the test tone) may be opened. The
// error is the text the input status shows. The engine calls it on its
// "input-open" thread, one call at a time, never on the processing thread,
// so it may block (a hanging device or sound server stops nothing else).
using InputOpener =
    std::function<util::Result<OpenInput, std::string>(const std::optional<std::string>& device, bool dev_inputs)>;

// Turns the byte stream of a record stream (little-endian 32-bit floats, cut
// anywhere) into ring samples. Owned by the stream's callback.
class F32leWriter {
public:
  // Appends `bytes` to the ring. Samples that do not fit are dropped, the
  // newest first; a partial sample at the end waits for the next call.
  void write(std::span<const std::uint8_t> bytes, runtime::RingProducer& producer);

  std::size_t pending_len() const { return pending_len_; }

private:
  std::uint8_t pending_[4] = {0, 0, 0, 0};
  std::size_t pending_len_ = 0;
};

}  // namespace kestrun_broadcaster_core::audio::capture
