/*
 * Tests the limiter alone, processing buffers in place and comparing them with the input shifted
 * by the lookahead. Signals range from squares and isolated clicks to noise boosted by up to 20
 * dB, and the checks cover the output peak, the delay, the release and independence from block
 * sizes. Internal values such as the window queue and the running box sum are read through
 * LimiterTestAccess, so changes to those fields in the limiter affect these tests.
 */
#include "dsp/limiter.hpp"

#include "dsp/dsp_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using kestrun_broadcaster_core::dsp::limiter::lookahead_for;
using kestrun_broadcaster_core::dsp::limiter::Limiter;
using Access = kestrun_broadcaster_core::dsp::limiter::LimiterTestAccess;

// -1 dBFS as a linear peak, written out here so that the tests do not take the bound from the
// limiter they check.
constexpr float kCeiling = 0.8912509f;

TEST(Limiter, LookaheadIsFiveMilliseconds) {
  // Fractions round to the nearest frame with halves going up: 44100 * 0.005 = 220.5 gives 221,
  // and 100 * 0.005 = 0.5 gives 1.
  EXPECT_EQ(lookahead_for(44100), 221u);
  EXPECT_EQ(lookahead_for(48000), 240u);
  EXPECT_EQ(lookahead_for(22050), 110u);  // 110.25
  EXPECT_EQ(lookahead_for(100), 1u);
  EXPECT_EQ(Limiter(44100).lookahead(), 221u);
  EXPECT_EQ(Limiter(48000).lookahead(), 240u);
  // 4800 frames are 100 ms at 48000 Hz, the time constant of the release.
  EXPECT_FLOAT_EQ(Access::release(Limiter(48000)), std::exp(-1.0f / 4800.0f));
}

std::vector<float> square(std::uint32_t rate, double freq, float amp, double seconds) {
  const std::size_t frames = static_cast<std::size_t>(seconds * rate);
  // Cut to whole frames: 44100 / 100 / 2 = 220.5 becomes 220. The frequency must not exceed half
  // the rate, or `half` would be 0 and divide by zero below.
  const std::size_t half = static_cast<std::size_t>(rate / freq / 2);
  std::vector<float> out(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const float v = (i / half) % 2 == 0 ? amp : -amp;
    out[2 * i] = v;
    // The right channel is inverted, so both channels have the same magnitude in each frame but
    // opposite signs.
    out[2 * i + 1] = -v;
  }
  return out;
}

std::vector<float> clicks(std::uint32_t rate, double seconds) {
  std::vector<float> out(2 * static_cast<std::size_t>(seconds * rate), 0.0f);
  const float values[] = {2.0f, -10.0f, 1e6f, 0.95f, -1.5f};
  std::size_t k = 0;
  // Clicks come 3001 frames apart, about 63 ms at 48000 Hz, so the 100 ms release is still under
  // way when the next one arrives. Five values against two alternating channels put each value on
  // both sides after ten clicks.
  for (std::size_t f = 1000; 2 * f + 1 < out.size(); f += 3001, ++k) {
    out[2 * f + (k % 2)] = values[k % std::size(values)];
  }
  return out;
}

std::vector<float> gained(std::vector<float> s, float gain) {
  for (float& v : s) v *= gain;
  return s;
}

TEST(Limiter, OutputNeverExceedsTheCeiling) {
  struct Case {
    std::string name;
    std::uint32_t rate;
    std::vector<float> signal;
  };
  const std::vector<Case> cases = {
      {"full-scale square 44.1k", 44100, square(44100, 100.0, 1.0f, 2.0)},
      {"full-scale square 48k", 48000, square(48000, 1000.0, 1.0f, 2.0)},
      {"isolated clicks", 48000, clicks(48000, 3.0)},
      {"+20 dB on music-like noise", 44100, gained(kb_dsp_test::music_like(44100, -20.0, 5.0), 10.0f)},
      {"+20 dB on a loud sine", 48000, gained(kb_dsp_test::sine(48000, 3000.0, -1.0, 2.0), 10.0f)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Limiter lim(c.rate);
    auto out = c.signal;
    // Passes of 10 ms, as in the engine.
    const std::size_t pass = 2 * (c.rate / 100);
    float lowest = 1.0f;
    // One limiter handles all passes, so its delay line and gain carry over each boundary.
    for (std::size_t pos = 0; pos < out.size(); pos += pass) {
      lim.process(out.data() + pos, std::min(pass, out.size() - pos));
      lowest = std::min(lowest, lim.take_min_gain());
    }
    float worst = 0.0f;
    for (float v : out) worst = std::max(worst, std::fabs(v));
    EXPECT_LE(worst, kCeiling);
    // Makes sure the limiter actually had to act; otherwise a signal under the ceiling would pass
    // the peak check without testing anything.
    EXPECT_LT(lowest, 1.0f);
    EXPECT_LE(Access::window_size(lim), lim.lookahead() + 1);
  }
}

TEST(Limiter, SquareWaveIsDelayedByTheLookahead) {
  auto in = square(44100, 100.0, 1.0f, 1.0);
  auto out = in;
  Limiter lim(44100);
  lim.process(out.data(), out.size());
  const std::size_t l = lim.lookahead();
  // The delay line starts out silent, so the first lookahead frames of output are zero.
  for (std::size_t i = 0; i < 2 * l; ++i) ASSERT_EQ(out[i], 0.0f) << i;
  for (std::size_t f = l; f < in.size() / 2; ++f) {
    const float src = in[2 * (f - l)];
    ASSERT_EQ(std::signbit(out[2 * f]), std::signbit(src)) << f;
    // The level floor gives the sign comparison its worth: a zero or nearly muted output could
    // match the sign by chance.
    ASSERT_GT(std::fabs(out[2 * f]), 0.3f) << f;
  }
}

TEST(Limiter, QuietSignalsPassUnchangedOnlyDelayed) {
  auto in = kb_dsp_test::music_like(48000, -30.0, 2.0);
  float peak = 0.0f;
  for (float v : in) peak = std::max(peak, std::fabs(v));
  ASSERT_LT(peak, kCeiling);
  auto out = in;
  Limiter lim(48000);
  lim.process(out.data(), out.size());
  const std::size_t l = lim.lookahead();
  // Exact equality holds because a gain of exactly 1 leaves the float samples untouched.
  for (std::size_t i = 2 * l; i < out.size(); ++i) ASSERT_EQ(out[i], in[i - 2 * l]) << i;
  EXPECT_EQ(Access::current_gain(lim), 1.0f);
  EXPECT_EQ(lim.take_min_gain(), 1.0f);
}

TEST(Limiter, ASingleOverloadIsCaughtAndReleased) {
  const std::uint32_t rate = 44100;
  Limiter lim(rate);
  const std::size_t l = lim.lookahead();
  // Block 1 carries the click, block 2 lets it leave the delay line.
  std::vector<float> block1(2 * 1000, 0.0f);
  block1[2 * 900] = 2.0f;
  lim.process(block1.data(), block1.size());
  // The click enters at frame 900 and leaves 221 frames later, at 1121, so block 1 ends before it
  // comes out.
  for (float v : block1) ASSERT_EQ(v, 0.0f);
  // Only 100 of the 221 lookahead frames have passed since the click came in, so the gain has not
  // yet reached its lowest point.
  EXPECT_GT(lim.take_min_gain(), 0.6f) << "the gain is still on its way down";
  std::vector<float> block2(2 * 1000, 0.0f);
  lim.process(block2.data(), block2.size());
  // Position within block 2: 900 + 221 - 1000 = 121.
  const std::size_t leaves = 900 + l - 1000;
  float largest = 0.0f;
  for (float v : block2) largest = std::max(largest, std::fabs(v));
  EXPECT_LE(largest, kCeiling);
  EXPECT_NEAR(std::fabs(block2[2 * leaves]), kCeiling, 1e-3);
  // A peak of 2.0 needs a gain of 0.8912509 / 2 = 0.4456 to land on the ceiling.
  EXPECT_NEAR(lim.take_min_gain(), kCeiling / 2.0f, 1e-3);
  // Then the gain returns toward 1 with a 100 ms time constant (plus the
  // look-ahead average behind it).
  std::vector<float> rest(2 * rate / 10, 0.0f);
  lim.process(rest.data(), rest.size());
  const float after_100ms = Access::current_gain(lim);
  // About 130 ms of release from 0.4456: 1 - 0.554 e^-1.3 = 0.85.
  EXPECT_GT(after_100ms, 0.8f);
  EXPECT_LT(after_100ms, 0.88f);
  std::vector<float> long_rest(2 * rate, 0.0f);
  lim.process(long_rest.data(), long_rest.size());
  // The release runs in 32-bit arithmetic and so settles a hair under 1
  // (-0.001 dB), where its step falls below the float spacing.
  EXPECT_GT(Access::current_gain(lim), 0.9998f);
}

TEST(Limiter, RunningSumIsRecomputedEvery65536Frames) {
  auto signal = gained(kb_dsp_test::music_like(48000, -20.0, 2.0), 10.0f);
  Limiter lim(48000);
  std::size_t done = 0;
  std::size_t pos = 0;
  // Feed odd-sized passes across the recomputation point.
  while (done < 65536) {
    // 997 does not divide 65536, so the last pass is cut to 731 frames and the loop stops exactly
    // on the recomputation point, where the counter is back at 0.
    const std::size_t n = std::min<std::size_t>(997, 65536 - done);
    lim.process(signal.data() + 2 * pos, 2 * n);
    done += n;
    pos += n;
  }
  EXPECT_EQ(Access::since_resum(lim), 0u);
  // Exact equality is expected only right after the recomputation, when the running sum has just
  // been rebuilt from the slots; in between, rounding from adding and removing values may build
  // up.
  EXPECT_EQ(Access::box_sum(lim), Access::box_exact_sum(lim));
  lim.process(signal.data() + 2 * pos, 2 * 10);
  EXPECT_EQ(Access::since_resum(lim), 10u);
}

TEST(Limiter, ResultDoesNotDependOnHowTheAudioIsSliced) {
  auto signal = gained(kb_dsp_test::music_like(44100, -20.0, 4.0), 8.0f);
  auto a = signal;
  Limiter whole(44100);
  whole.process(a.data(), a.size());
  auto b = signal;
  Limiter sliced(44100);
  // Sample counts, all even so that no stereo frame is split. They run from a single frame to
  // 32768 frames in one call.
  const std::size_t sizes[] = {2, 882, 1000, 4, 65536, 18};
  std::size_t pos = 0;
  for (std::size_t i = 0; pos < b.size(); ++i) {
    const std::size_t n = std::min(sizes[i % std::size(sizes)], b.size() - pos);
    sliced.process(b.data() + pos, n);
    pos += n;
  }
  // Bit-exact equality over 176400 frames, which includes two recomputations of the box sum. These
  // must therefore depend on the frames processed and not on where a call begins or ends.
  EXPECT_EQ(a, b);
  EXPECT_EQ(Access::box_sum(whole), Access::box_sum(sliced));
}

// The limiter has to find the valid peak whichever channel holds the NaN: with 4.0 on the other
// side the gain must still fall to 0.8912509 / 4 = 0.2228. If both are NaN, or the other sample is
// under the ceiling, the gain stays at 1.
TEST(Limiter, NanSampleLosesAgainstTheOtherChannel) {
  struct Case {
    float left, right, lowest_gain;
  };
  const Case cases[] = {
      {NAN, 4.0f, kCeiling / 4.0f},
      {4.0f, NAN, kCeiling / 4.0f},
      {-NAN, -4.0f, kCeiling / 4.0f},
      {NAN, NAN, 1.0f},
      {NAN, 0.5f, 1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.left) + " " + std::to_string(c.right));
    Limiter lim(48000);
    // 1000 frames leave ample room after frame 10 for the 240-frame lookahead, so the gain reaches
    // its minimum within this one call.
    std::vector<float> s(2 * 1000, 0.0f);
    s[2 * 10] = c.left;
    s[2 * 10 + 1] = c.right;
    lim.process(s.data(), s.size());
    EXPECT_NEAR(lim.take_min_gain(), c.lowest_gain, 1e-4);
  }
}

}  // namespace
