#pragma once
// The benchmarks' live input: a 1 kHz tone at -6 dBFS pushed into the input's
// ring 10 ms at a time on an absolute schedule, as a sound card would, each
// push stamped so a benchmark can time a sample from the ring to its output.

#include "audio/input.hpp"
#include "runtime/ring.hpp"
#include "util/result.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kb_bench {

namespace capture = kestrun_broadcaster_core::audio::capture;

// The input's name in the engine's settings.
inline constexpr const char* kToneInput = "bench tone";

// Interleaved stereo frames of the tone, both channels alike, from frame
// `first` on at `rate`.
inline void fill_tone(std::span<float> stereo, std::uint64_t first, std::uint32_t rate) {
  for (std::size_t i = 0; i < stereo.size() / 2; ++i) {
    const double t = static_cast<double>(first + i) / rate;
    stereo[2 * i] = stereo[2 * i + 1] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * t));
  }
}

// When a block of input entered the ring: its first sample and the time.
struct Stamp {
  std::uint64_t first_sample;
  std::chrono::steady_clock::time_point at;
};

// Stamps of the first pushes, as many as `stamps` holds: written by the
// tone's thread, read once `count` says they are there.
struct Stamps {
  explicit Stamps(std::size_t capacity) : at(capacity) {}
  std::vector<Stamp> at;
  std::atomic<std::size_t> count{0};
};

// The tone's capture side: its own thread, stopped and joined with the input.
class ToneLive final : public capture::Source::Live {
public:
  ToneLive(kestrun_broadcaster_core::runtime::RingProducer producer, std::shared_ptr<capture::InputHealth> health,
           std::uint32_t rate, Stamps* stamps)
      : thread_([this, producer = std::move(producer), health, rate, stamps]() mutable {
          using Clock = std::chrono::steady_clock;
          const std::size_t per_tick = rate / 100;
          std::vector<float> block(2 * per_tick);
          std::uint64_t frame = 0;
          auto due = Clock::now();
          while (!stop_.load()) {
            fill_tone(block, frame, rate);
            const std::size_t n = stamps->count.load(std::memory_order_relaxed);
            if (n < stamps->at.size()) {
              stamps->at[n] = Stamp{frame, Clock::now()};
              stamps->count.store(n + 1, std::memory_order_release);
            }
            producer.push(block);
            health->mark_data();
            frame += per_tick;
            due += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(due);
          }
        }) {}
  ~ToneLive() override {
    stop_.store(true);
    thread_.join();
  }

private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The engine's input opener for the tone at `rate`, its pushes stamped into
// `stamps` (which outlives the engine).
inline auto tone_opener(std::uint32_t rate, Stamps* stamps) {
  return [rate, stamps](const std::optional<std::string>&,
                        bool) -> kestrun_broadcaster_core::util::Result<capture::OpenInput, std::string> {
    auto ring = kestrun_broadcaster_core::runtime::SampleRing::create(rate * 2);
    auto health = capture::InputHealth::create();
    health->mark_data();
    auto live = std::make_unique<ToneLive>(std::move(ring.producer), health, rate, stamps);
    return capture::OpenInput(capture::Source::tone(std::move(live)), kToneInput, std::move(ring.consumer), health,
                              rate, 2);
  };
}

}  // namespace kb_bench
