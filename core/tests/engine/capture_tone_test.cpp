// The development test tone: what it writes and how it stops.

#include "audio/capture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

namespace {

namespace capture = kestrun_broadcaster_core::audio::capture;

TEST(CaptureTone, WritesA440HzSineAtMinus12Dbfs) {
  auto tone = capture::open_tone();
  ASSERT_TRUE(tone) << tone.error();
  EXPECT_EQ(tone->consumer.capacity(), 192000u);
  // Wait for 0.25 s of audio (it comes in 10 ms ticks of 480 frames).
  std::vector<float> got;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (got.size() < 24000 && std::chrono::steady_clock::now() < give_up) {
    std::vector<float> chunk(tone->consumer.available());
    tone->consumer.pop(chunk);
    got.insert(got.end(), chunk.begin(), chunk.end());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // poll interval; the loop waits for the samples
  }
  ASSERT_GE(got.size(), 24000u);
  EXPECT_EQ(got.size() % 960, 0u) << "whole ticks of 480 stereo frames";
  const double amp = static_cast<double>(0.25118863582611084f);
  const double step = 2.0 * std::numbers::pi * 440.0 / 48000.0;
  double phase = 0.0;
  float peak = 0.0f;
  for (std::size_t i = 0; i < 12000; ++i) {
    const auto want = static_cast<float>(std::sin(phase) * amp);
    ASSERT_EQ(got[2 * i], want) << "frame " << i;
    ASSERT_EQ(got[2 * i + 1], want) << "frame " << i;
    peak = std::max(peak, std::abs(got[2 * i]));
    phase += step;
    if (phase > 2.0 * std::numbers::pi) phase -= 2.0 * std::numbers::pi;
  }
  EXPECT_NEAR(peak, 0.2511886f, 1e-4f);
}

TEST(CaptureTone, KeepsDeliveringWhileNobodyReadsAndStopsOnDrop) {
  auto tone = capture::open_tone();
  ASSERT_TRUE(tone);
  // Two seconds of audio fill the ring; the tone then writes nothing but
  // still counts as alive.
  ASSERT_TRUE(kb_test::eventually([&] { return tone->consumer.available() == 192000u; }, std::chrono::seconds(30)))
      << tone->consumer.available();
  const std::uint64_t full_at = tone->health->last_data_ms.load();
  ASSERT_TRUE(kb_test::eventually([&] { return tone->health->last_data_ms.load() >= full_at + 100; },
                                  std::chrono::seconds(30)))
      << "no delivery counted while the ring is full";
  EXPECT_EQ(tone->consumer.available(), 192000u);
  const auto health = tone->health;
  tone = kestrun_broadcaster_core::util::err(std::string("dropped"));
  // The thread has been joined: no more deliveries, and it let go of the health.
  EXPECT_EQ(health.use_count(), 1);
  const auto last = health->last_data_ms.load();
  // Not a wait for something to happen: a writer that outlived the drop would
  // have five ticks here to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for a stray writer; not a proof
  EXPECT_EQ(health->last_data_ms.load(), last);
}

}  // namespace
