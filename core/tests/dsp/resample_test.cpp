/*
 * Runs synthetic signals through the stereo converter and the fixed-chunk FFT resampler it holds,
 * and judges the output by frame count, pitch, level and exact equality. Samples are interleaved
 * stereo, so buffer positions and sizes count two per frame, while chunk sizes and output bounds
 * count frames. The converter takes slices of any length, appends what it produces to the caller's
 * vector and keeps an unfinished chunk waiting for the next call; the resampler underneath is fed
 * exactly one chunk a time.
 */
#include "dsp/resample.hpp"

#include "dsp/dsp_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using kestrun_broadcaster_core::dsp::resample::FftResampler;
using kestrun_broadcaster_core::dsp::resample::kChunkFrames;
using kestrun_broadcaster_core::dsp::resample::StereoResampler;

TEST(FftResampler, CreationFailuresAreTexts) {
  struct Case {
    std::uint32_t in, out;
    std::size_t chunk;
    unsigned channels;
    std::string want;
  };
  // Each row spoils a single argument and leaves the others valid, so the text can only come from
  // that check.
  const Case cases[] = {
      {0, 44100, 1024, 2, "invalid sample rate"},
      {48000, 0, 1024, 2, "invalid sample rate"},
      {48000, 44100, 0, 2, "invalid chunk size"},
      {48000, 44100, 1024, 0, "invalid channel count"},
  };
  for (const auto& c : cases) {
    auto r = FftResampler::create(c.in, c.out, c.chunk, c.channels);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
  auto s = StereoResampler::create(0, 44100);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "invalid sample rate");
}

TEST(StereoResampler, EqualRatesPassUnchanged) {
  auto r = StereoResampler::create(44100, 44100);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->converts());
  const auto in = kb_dsp_test::pink_noise(44100, -20.0, 0.1);
  std::vector<float> block;
  r->process(in, block);
  // Exact equality, not closeness: at equal rates even a rounding error in the last bit would show
  // that the samples went through a filter.
  EXPECT_EQ(block, in);
}

// Feeds a signal in slices of varying size and returns everything produced.
std::vector<float> run_sliced(StereoResampler& r, const std::vector<float>& in, std::size_t max_pending,
                              std::initializer_list<std::size_t> frame_sizes) {
  std::vector<float> out;
  std::vector<std::size_t> sizes(frame_sizes);
  std::size_t pos = 0;
  for (std::size_t i = 0; pos < in.size(); ++i) {
    // The sizes are frames, hence the doubling, and repeat in turn until the input is used up; the
    // last slice is cut to what is left. The list must hold at least one size, and not just zeros,
    // or the loop could not advance.
    const std::size_t n = std::min(2 * sizes[i % sizes.size()], in.size() - pos);
    EXPECT_EQ(r.process(std::span<const float>(in.data() + pos, n), out).count, 0u);
    pos += n;
    EXPECT_LT(r.pending_samples(), max_pending);
  }
  return out;
}

TEST(StereoResampler, ConvertsRatesKeepingPitchLevelAndPace) {
  struct Case {
    std::uint32_t in, out;
  };
  const Case cases[] = {{48000, 44100}, {44100, 48000}, {22050, 44100}, {96000, 48000}, {32000, 44100}, {8000, 48000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.in) + "->" + std::to_string(c.out));
    auto r = StereoResampler::create(c.in, c.out);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->converts());
    const std::size_t bound = r->fft()->max_output_frames();
    // For 48000 to 44100 this is 1024 * 0.91875 = 940.8, rounded up to 941, plus 16 frames of
    // slack: 957.
    EXPECT_LE(bound, static_cast<std::size_t>(std::ceil(1024.0 * c.out / c.in)) + 16);

    const double seconds = 10.0;
    const auto in = kb_dsp_test::sine(c.in, 1000.0, -6.0, seconds);
    const auto out = run_sliced(*r, in, 2 * kChunkFrames, {441, 480, 1, 4096, 960, 13});

    // Pace: what came out matches what went in, less the converter's delay
    // and the chunk still waiting.
    const double expected = seconds * c.out;
    const double got = static_cast<double>(out.size() / 2);
    EXPECT_LE(got, expected);
    // The allowance is two chunks of output plus 50 ms; at 44100 the 50 ms are 2205 of the 441000
    // expected frames.
    EXPECT_GE(got, expected - 2.0 * bound - 0.05 * c.out);

    const auto left = kb_dsp_test::channel(out, 0);
    // Measures seconds 1 to 8 of the output, clear of the filter's start and of the missing tail.
    const std::span<const float> steady(left.data() + c.out, 7 * c.out);
    EXPECT_NEAR(kb_dsp_test::tone_frequency(steady, c.out), 1000.0, 0.05);
    // A sine's RMS lies 3.0103 dB below its peak, so a -6 dB peak reads as -9.0103.
    EXPECT_NEAR(kb_dsp_test::rms_dbfs(steady), -6.0 - 3.0103, 0.05);
  }
}

TEST(StereoResampler, OutputDoesNotDependOnHowInputIsSliced) {
  const auto in = kb_dsp_test::music_like(48000, -20.0, 3.0);
  auto a = StereoResampler::create(48000, 44100);
  auto b = StereoResampler::create(48000, 44100);
  ASSERT_TRUE(a && b);
  std::vector<float> whole;
  a->process(in, whole);
  const auto sliced = run_sliced(*b, in, 2 * kChunkFrames, {480, 7, 2048, 1023, 1025});
  EXPECT_EQ(whole, sliced);
}

TEST(StereoResampler, EveryCallStaysWithinItsOutputBound) {
  auto r = FftResampler::create(48000, 44100, kChunkFrames, 2);
  ASSERT_TRUE(r);
  const auto in = kb_dsp_test::music_like(48000, -20.0, 5.0);
  std::vector<float> out(2 * r->max_output_frames());
  std::size_t total = 0;
  // A trailing part chunk is left out, because the resampler reads a whole chunk from the bare
  // pointer.
  for (std::size_t pos = 0; pos + 2 * kChunkFrames <= in.size(); pos += 2 * kChunkFrames) {
    auto n = r->process(in.data() + pos, out.data());
    ASSERT_TRUE(n) << n.error();
    ASSERT_LE(*n, r->max_output_frames());
    total += *n;
  }
  // Five seconds went in; asking for more than four keeps a resampler that returns nothing from
  // passing the bound above.
  EXPECT_GT(total, 4u * 44100u);
}

// The engine's conversion quality: flat to 18 kHz at 44.1 kHz, no audible
// aliasing of what lies above the output's Nyquist frequency.
TEST(StereoResampler, EngineQualityKeepsThePassbandAndRejectsAliases) {
  struct Case {
    double freq;
    double min_db, max_db;  // output level relative to input
  };
  const Case cases[] = {
      {1000.0, -0.01, 0.01},
      {15000.0, -0.05, 0.05},
      {17500.0, -0.1, 0.1},
      {23000.0, -HUGE_VAL, -90.0},  // above 22.05 kHz: would alias to 21.1 kHz
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.freq);
    auto r = StereoResampler::create(48000, 44100);
    ASSERT_TRUE(r);
    const auto in = kb_dsp_test::sine(48000, c.freq, -1.0, 3.0);
    std::vector<float> out;
    r->process(in, out);
    const auto left = kb_dsp_test::channel(out, 0);
    const std::span<const float> steady(left.data() + 44100 / 2, 44100 * 2);
    // The input's RMS is -4.0103 dB, so subtracting it leaves the gain: a tone measured at
    // -94.0103 counts as -90.
    const double level = kb_dsp_test::rms_dbfs(steady) - (-1.0 - 3.0103);
    EXPECT_GE(level, c.min_db);
    EXPECT_LE(level, c.max_db);
  }
}

}  // namespace
