// The development test tone: a thread that plays the part of a sound card,
// so the whole chain can run on a machine without one.

#include "audio/capture.hpp"

#include "log/log.hpp"
#include "util/thread.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

namespace kestrun_broadcaster_core::audio::capture {

namespace {

constexpr std::size_t kFramesPerTick = 480;  // 10 ms at 48 kHz
constexpr auto kTick = std::chrono::milliseconds(10);
// -12 dBFS, as the 32-bit float the level meters will see.
constexpr double kAmplitude = static_cast<double>(0.25118863582611084f);
constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr double kStep = kTwoPi * 440.0 / 48000.0;

void run_tone(runtime::RingProducer producer, const std::shared_ptr<std::atomic<bool>>& stop,
              const std::shared_ptr<InputHealth>& health) {
  const auto start = std::chrono::steady_clock::now();
  double phase = 0.0;
  std::array<float, kFramesPerTick * 2> block;
  for (std::uint64_t tick = 0; !stop->load(std::memory_order_relaxed); ++tick) {
    // An absolute schedule: a late tick does not push the later ones back.
    const auto deadline = start + tick * kTick;
    if (std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_until(deadline);
    if (producer.free_space() >= block.size()) {
      for (std::size_t i = 0; i < kFramesPerTick; ++i) {
        const auto value = static_cast<float>(std::sin(phase) * kAmplitude);
        block[2 * i] = value;
        block[2 * i + 1] = value;
        phase += kStep;
        if (phase > kTwoPi) phase -= kTwoPi;
      }
      producer.push(block);
    }
    health->mark_data();
  }
}

struct ToneLive final : Source::Live {
  std::shared_ptr<std::atomic<bool>> stop;
  util::JoinHandle thread;
  ~ToneLive() override {
    stop->store(true, std::memory_order_relaxed);
    if (thread.valid()) thread.join();  // within one tick
  }
};

}  // namespace

util::Result<OpenInput, std::string> open_tone() {
  auto ring = runtime::SampleRing::create(kToneRingSamples);
  auto health = InputHealth::create();
  health->mark_data();
  auto live = std::make_unique<ToneLive>();
  live->stop = std::make_shared<std::atomic<bool>>(false);
  // std::function wants a copyable body; the producer rides in a shared box.
  auto producer = std::make_shared<runtime::RingProducer>(std::move(ring.producer));
  auto spawned = util::spawn("tone-input", [producer, stop = live->stop, health]() mutable {
    run_tone(std::move(*producer), stop, health);
  });
  if (!spawned) return util::err("tone input: " + std::move(spawned).error());
  live->thread = std::move(spawned).value();
  static const log::Target target("kestrun_broadcaster_core::audio::capture");
  target.info("dev tone input opened device={} sample_rate={}", kToneId, kToneRate);
  return OpenInput(Source::tone(std::move(live)), std::string(kToneId), std::move(ring.consumer), std::move(health),
                   kToneRate, 2);
}

}  // namespace kestrun_broadcaster_core::audio::capture
