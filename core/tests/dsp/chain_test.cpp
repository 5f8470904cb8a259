/*
 * Drives whole signal chains with synthetic audio and checks the block, the meters and the encoded
 * stream that come out. Tests either call the chain's steps by hand or go through run(), which
 * repeats take_input, process, an optional encode and clear_block pass by pass. A chain keeps its
 * state between passes and between calls of run(), so a test can settle a gain with one signal and
 * measure with the next. Test signals, the reference loudness meter and the MP3 decoder come from
 * kb_dsp_test.
 */
#include "audio/chain.hpp"

#include "dsp/dsp_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using kestrun_broadcaster_core::audio::ChainSettings;
using kestrun_broadcaster_core::audio::gain_from_db;
using kestrun_broadcaster_core::audio::SignalChain;
using kestrun_broadcaster_core::encoder::lame::Mp3Encoder;
using kestrun_broadcaster_core::encoder::mp3frame::Frame;

// Tests that compare exact samples or a known tone level switch the leveller off, because its
// moving gain would change the result.
ChainSettings settings(std::uint32_t rate, bool leveller = true) {
  ChainSettings s;
  s.rate = rate;
  s.loudness_enabled = leveller;
  return s;
}

// Runs interleaved input through the chain in 10 ms passes of the input rate
// and returns the processed output.
std::vector<float> run(SignalChain& chain, std::span<const float> input, std::uint32_t input_rate,
                       std::uint16_t channels = 2, Mp3Encoder* encoder = nullptr,
                       std::vector<Frame>* frames = nullptr) {
  std::vector<float> out;
  // Counts samples, not frames: stereo at 48000 Hz gives 2 * 480 = 960. The input rate must be at
  // least 100, or the pass would be 0 and the loop would not advance.
  const std::size_t pass = channels * (input_rate / 100);
  for (std::size_t pos = 0; pos < input.size(); pos += pass) {
    const std::size_t n = std::min(pass, input.size() - pos);
    chain.take_input(input.subspan(pos, n), channels);
    chain.process();
    // Encoding and copying both read the block, so they come before clear_block(). A caller that
    // passes an encoder must pass `frames` too, since it is dereferenced here; the frames of all
    // passes collect there as one stream.
    if (encoder != nullptr) chain.encode(*encoder, *frames);
    out.insert(out.end(), chain.block().begin(), chain.block().end());
    chain.clear_block();
  }
  return out;
}

TEST(SignalChain, ReducesAnyChannelCountToStereo) {
  SignalChain chain(settings(44100, false));
  // Mono: (x, x).
  chain.take_input(std::vector<float>{0.1f, -0.2f, 0.3f}, 1);
  EXPECT_EQ(std::vector<float>(chain.block().begin(), chain.block().end()),
            (std::vector<float>{0.1f, 0.1f, -0.2f, -0.2f, 0.3f, 0.3f}));
  chain.clear_block();
  // Six channels: the first two; a trailing partial frame is left out.
  chain.take_input(std::vector<float>{.1f, .2f, .3f, .4f, .5f, .6f, .7f, .8f, .9f, 1.f, 1.1f, 1.2f, 1.3f}, 6);
  EXPECT_EQ(std::vector<float>(chain.block().begin(), chain.block().end()), (std::vector<float>{.1f, .2f, .7f, .8f}));
  chain.clear_block();
  // A channel count of 0 counts as 1.
  chain.take_input(std::vector<float>{0.5f}, 0);
  EXPECT_EQ(chain.block_frames(), 1u);
}

TEST(SignalChain, NonFiniteInputBecomesSilenceAndKeepsTheMetersWorking) {
  const std::uint32_t rate = 44100;
  const auto clean = kb_dsp_test::music_like(rate, -28.0, 8.0);
  auto dirty = clean;
  const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity()};
  // The odd step of 44101 samples lands on the other channel each time while k cycles through the
  // three bad values, so the 16 hits put each value on both channels.
  for (std::size_t i = 1000, k = 0; i < dirty.size(); i += 44101, ++k) dirty[i] = bad[k % 3];

  SignalChain a(settings(rate));
  SignalChain b(settings(rate));
  Mp3Encoder enc = std::move(Mp3Encoder::create(128, rate)).value();
  std::vector<Frame> frames;
  const auto out_clean = run(a, clean, rate);
  const auto out_dirty = run(b, dirty, rate, 2, &enc, &frames);

  for (float v : out_dirty) ASSERT_TRUE(std::isfinite(v));
  // 0.8912509 is -1 dBFS as a linear peak, 10^(-1/20).
  for (float v : out_dirty) ASSERT_LE(std::fabs(v), 0.8912509f);
  ASSERT_TRUE(b.meter().loudness().readout()) << "the output meter still reads";
  ASSERT_TRUE(a.meter().loudness().readout());
  // The undisturbed chain `a` serves as the reference, so the check does not depend on the
  // programme's absolute loudness.
  EXPECT_NEAR(*b.meter().loudness().readout(), *a.meter().loudness().readout(), 0.2);
  ASSERT_TRUE(b.leveller().meter().readout()) << "the leveller's meter still reads";
  ASSERT_TRUE(b.leveller().reference());
  EXPECT_GT(b.leveller().gain_db(), 5.0) << "the leveller still lifts a quiet programme";
  EXPECT_NEAR(b.leveller().gain_db(), a.leveller().gain_db(), 0.3);

  // And the encoder receives only valid audio: the stream decodes.
  std::vector<std::uint8_t> mp3;
  for (const auto& f : frames) mp3.insert(mp3.end(), f.bytes().begin(), f.bytes().end());
  const auto decoded = kb_dsp_test::decode_mp3(mp3);
  ASSERT_TRUE(decoded.error.empty()) << decoded.error;
  for (float v : decoded.samples) ASSERT_TRUE(std::isfinite(v));
  // Rules out a stream that decodes without error but holds near silence; the source itself has an
  // RMS of -28 dBFS.
  EXPECT_GT(kb_dsp_test::rms_dbfs(decoded.samples), -30.0);
}

TEST(SignalChain, GainStageClampsRampsAndSettles) {
  // Requests are clamped to the range -30 to +20 dB: 50 dB becomes 10^(20/20) = 10, and -90 dB
  // becomes 10^(-30/20).
  EXPECT_FLOAT_EQ(gain_from_db(50.0f), 10.0f);
  EXPECT_FLOAT_EQ(gain_from_db(-90.0f), std::pow(10.0f, -1.5f));
  EXPECT_EQ(gain_from_db(0.0f), 1.0f);

  SignalChain chain(settings(48000, false));
  chain.set_gain_db(50.0f);
  EXPECT_FLOAT_EQ(chain.gain_target(), 10.0f);
  const auto quiet = kb_dsp_test::sine(48000, 440.0, -40.0, 1.0);
  // The sine peaks at 0.01, so even ten times that stays far below the ceiling and the limiter
  // does not interfere. One second is long enough for the ramp to land on its target, which the
  // exact comparison needs.
  run(chain, quiet, 48000);
  EXPECT_EQ(chain.gain(), 10.0f);

  chain.set_gain_db(0.0f);
  run(chain, quiet, 48000);
  EXPECT_EQ(chain.gain(), 1.0f) << "ends exactly at 1.0 after the ramp";
  // Then blocks pass the gain stage untouched: with the leveller off and a
  // signal under the ceiling, the output is the input delayed by the limiter.
  const auto out = run(chain, quiet, 48000);
  // The lookahead counts frames, hence the factor 2 for interleaved samples. The output skipped
  // here still carries the tail of the previous run from the limiter's delay line.
  const std::size_t delay = 2 * chain.limiter().lookahead();
  for (std::size_t i = delay; i < out.size(); ++i) ASSERT_EQ(out[i], quiet[i - delay]) << i;
}

TEST(SignalChain, LevelsAreDueEvery50msOfAudio) {
  SignalChain chain(settings(44100));
  // 50 ms at 44100 Hz is 2205 frames, so 2204 fall one short and the single frame added below
  // makes the levels due.
  chain.add_silence(2204);
  chain.process();
  EXPECT_FALSE(chain.levels_due());
  chain.clear_block();
  chain.add_silence(1);
  chain.process();
  EXPECT_TRUE(chain.levels_due());
  const auto r = chain.take_levels();
  EXPECT_EQ(r.rms_db[0], -120.0f);
  EXPECT_EQ(r.peak_db[1], -120.0f);
  EXPECT_FALSE(r.loudness_lufs);
  // Taking the levels starts the next interval, so nothing is due until more audio has passed.
  EXPECT_FALSE(chain.levels_due());
}

TEST(SignalChain, ResamplerFailureKeepsTheCurrentConversion) {
  SignalChain chain(settings(44100));
  ASSERT_TRUE(chain.set_input_rate(48000));
  auto bad = chain.set_input_rate(0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "resampler 0->44100: invalid sample rate");
  // The failed call must leave the earlier 48000 Hz conversion in place; setting the chain's own
  // rate afterwards is what turns conversion off.
  EXPECT_EQ(chain.input_rate(), 48000u);
  EXPECT_TRUE(chain.resampler().converts());
  ASSERT_TRUE(chain.set_input_rate(44100));
  EXPECT_FALSE(chain.resampler().converts());
}

TEST(SignalChain, LimitsAndMetersTheOutputItSends) {
  SignalChain chain(settings(48000, false));
  chain.set_gain_db(20.0f);
  const auto loud = kb_dsp_test::music_like(48000, -12.0, 4.0);
  const auto out = run(chain, loud, 48000);
  float peak = 0.0f;
  for (float v : out) peak = std::max(peak, std::fabs(v));
  EXPECT_LE(peak, 0.8912509f);
  // run() takes no levels itself, so this first reading follows the whole signal.
  const auto r = chain.take_levels();
  EXPECT_GT(r.gain_reduction_db, 3.0f);
  EXPECT_LE(r.peak_db[0], -1.0f + 1e-4f);
  ASSERT_TRUE(r.loudness_lufs);
  kb_dsp_test::Ebur128 ref(48000);
  // Short-term loudness covers a 3 s window, so the reference gets just the last 3 s of output: 2
  // * 48000 * 3 samples.
  ref.add(std::span<const float>(out).last(2 * 48000 * 3));
  EXPECT_NEAR(*r.loudness_lufs, ref.shortterm(), 0.1) << "the meter reads the limited output";
}

TEST(SignalChain, EncodedStreamCarriesA440HzToneFrom48kInput) {
  SignalChain chain(settings(44100, false));
  ASSERT_TRUE(chain.set_input_rate(48000));
  auto enc = Mp3Encoder::create(128, 44100);
  ASSERT_TRUE(enc) << enc.error();
  std::vector<Frame> frames;
  const auto tone = kb_dsp_test::sine(48000, 440.0, -10.0, 4.0);
  run(chain, tone, 48000, 2, &*enc, &frames);
  std::vector<std::uint8_t> mp3;
  for (const auto& f : frames) {
    // An MPEG-1 Layer III frame holds 144 * 128000 / 44100 = 417.96 bytes on average, so frames
    // are 417 bytes, or 418 with the padding byte.
    ASSERT_TRUE(f.size() == 417 || f.size() == 418) << f.size();
    mp3.insert(mp3.end(), f.bytes().begin(), f.bytes().end());
  }
  const auto decoded = kb_dsp_test::decode_mp3(mp3);
  ASSERT_TRUE(decoded.error.empty()) << decoded.error;
  const auto left = kb_dsp_test::channel(decoded.samples, 0);
  ASSERT_GT(left.size(), 44100u * 3);
  // `left` is a single channel, so 2 * 44100 samples are two seconds. They start half a second in,
  // past the codec's onset, and end at 2.5 s, within the length asserted above.
  const std::span<const float> steady(left.data() + 44100 / 2, 2 * 44100);
  EXPECT_NEAR(kb_dsp_test::tone_frequency(steady, 44100), 440.0, 1.0);
  // LAME quantises a pure tone's spectral line at 128 kbit/s about 0.45 dB low.
  EXPECT_NEAR(kb_dsp_test::rms_dbfs(steady), -10.0 - 3.0103, 0.5);
}

}  // namespace
