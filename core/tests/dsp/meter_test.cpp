/*
 * Feeds a level meter known signals together with a limiter reduction and a leveller gain, then
 * checks what its reports say. The meter fills a short and a long window from the same feeds.
 * Taking a report restarts that window only, so the order of feed, short_due and take calls
 * matters. Reports are in dB, rounded for the gains and held at -120 for silence, while the
 * windows keep the raw values.
 */
#include "dsp/meter.hpp"

#include "dsp/dsp_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using kestrun_broadcaster_core::dsp::meter::Meter;
using kestrun_broadcaster_core::dsp::meter::reduction_db;

TEST(Meter, ReductionInDecibels) {
  EXPECT_EQ(reduction_db(1.0f), 0.0f);
  // The logarithm of 1 times a negative factor is -0.0, which compares equal to 0.0, so the sign
  // needs its own check.
  EXPECT_FALSE(std::signbit(reduction_db(1.0f)));
  EXPECT_NEAR(reduction_db(0.5f), 6.0206f, 1e-4);
  EXPECT_EQ(reduction_db(1e-6f), 120.0f);
  // A gain of zero would be infinitely many dB; the result stops at 120, the value that 1e-6
  // reaches by itself.
  EXPECT_EQ(reduction_db(0.0f), 120.0f);
  EXPECT_NEAR(reduction_db(2e-6f), 113.98f, 1e-2);
}

TEST(Meter, ReadsLevelsOfAKnownSignal) {
  Meter m(44100);
  // Left: a 0.5 sine; right: silence.
  auto s = kb_dsp_test::sine(44100, 1000.0, -6.0206, 0.05);
  for (std::size_t i = 1; i < s.size(); i += 2) s[i] = 0.0f;
  EXPECT_FALSE(m.short_due());
  // All but the last frame, so that the short window falls due on exactly the 2,205th.
  m.feed(s.data(), s.size() - 2, 0.0f, 0.0f);
  EXPECT_FALSE(m.short_due()) << "2,204 frames";
  m.feed(s.data() + s.size() - 2, 2, 3.04f, -2.96f);
  EXPECT_TRUE(m.short_due()) << "2,205 frames = 50 ms at 44.1 kHz";

  const auto r = m.take_short();
  EXPECT_NEAR(r.peak_db[0], -6.0206f, 1e-3);
  // The 50 ms hold 50 whole cycles of 1 kHz, so the RMS is 3.01 dB under the peak: -6.0206 -
  // 3.0103 = -9.0309.
  EXPECT_NEAR(r.rms_db[0], -9.0309f, 1e-2);
  EXPECT_EQ(r.peak_db[1], -120.0f);
  EXPECT_EQ(r.rms_db[1], -120.0f);
  EXPECT_FLOAT_EQ(r.gain_reduction_db, 3.0f);
  EXPECT_FLOAT_EQ(r.agc_gain_db, -3.0f);
  // 50 ms are far less than the 30 blocks a loudness reading needs.
  EXPECT_FALSE(r.loudness_lufs);

  // The short window starts again; the long one keeps accumulating.
  EXPECT_EQ(m.short_window().frames, 0u);
  EXPECT_EQ(m.long_window().frames, 2205u);
  // The window holds 3.04 as it was fed; the rounding to 3.0 happens only in the report.
  EXPECT_EQ(m.long_window().reduction, 3.04f);
  const auto l = m.take_long();
  EXPECT_NEAR(l.peak_db[0], -6.0206f, 1e-3);
  EXPECT_EQ(m.long_window().frames, 0u);
  EXPECT_EQ(m.agc_db(), -2.96f) << "the leveller gain is never reset";
}

TEST(Meter, NanReductionAndNanSamplesChangeNothing) {
  Meter m(48000);
  std::vector<float> silence(2 * 480, 0.0f);
  m.feed(silence.data(), silence.size(), 2.0f, 0.0f);
  m.feed(silence.data(), silence.size(), NAN, 0.0f);
  // The window keeps the largest reduction. A NaN must not replace it, since later comparisons
  // with NaN would be false.
  EXPECT_EQ(m.short_window().reduction, 2.0f);
  EXPECT_EQ(m.long_window().reduction, 2.0f);
  EXPECT_EQ(m.short_window().peak[0], 0.0f);
  EXPECT_EQ(m.short_window().peak[1], 0.0f);

  std::vector<float> s(2 * 480, 0.25f);
  // Index 10 is even, so the NaN lands in the left channel, whose peak must still come from the
  // samples around it.
  s[10] = NAN;
  m.feed(s.data(), s.size(), 0.0f, 0.0f);
  EXPECT_EQ(m.short_window().peak[0], 0.25f);
}

TEST(Meter, RoundsToOneDecimalWithoutNegativeZero) {
  Meter m(48000);
  std::vector<float> silence(2 * 2400, 0.0f);
  m.feed(silence.data(), silence.size(), 0.04f, -0.04f);
  const auto r = m.take_short();
  EXPECT_EQ(r.agc_gain_db, 0.0f);
  // Rounding -0.04 to one decimal gives -0.0, which would be displayed with a minus sign.
  EXPECT_FALSE(std::signbit(r.agc_gain_db));
  EXPECT_EQ(r.gain_reduction_db, 0.0f);
  EXPECT_EQ(r.rms_db[0], -120.0f);
  EXPECT_EQ(r.peak_db[0], -120.0f);

  m.feed(silence.data(), silence.size(), 0.05f, 1.25f);
  const auto r2 = m.take_short();
  EXPECT_FLOAT_EQ(r2.gain_reduction_db, 0.1f);
  // 1.25 is exactly representable and lies halfway, so this shows that halves round away from
  // zero; rounding to even would give 1.2.
  EXPECT_FLOAT_EQ(r2.agc_gain_db, 1.3f);
}

TEST(Meter, LoudnessReadsWhatItIsFed) {
  Meter m(48000);
  const auto s = kb_dsp_test::sine(48000, 997.0, -20.0, 3.0);
  // Three seconds at 48 kHz are exactly the 30 blocks needed for the first loudness reading.
  m.feed(s.data(), s.size(), 0.0f, 0.0f);
  const auto r = m.take_short();
  ASSERT_TRUE(r.loudness_lufs);
  EXPECT_FLOAT_EQ(*r.loudness_lufs, -20.0f);
}

}  // namespace
