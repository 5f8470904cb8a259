// The signal chain's stages in their order and at their entry: huge samples
// are cut down before any gain, the input gain glides, and the limiter has
// the last word after the leveller.

#include "audio/chain.hpp"

#include "dsp/dsp_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numbers>
#include <ostream>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace {

using kestrun_broadcaster_core::api::Levels;
using kestrun_broadcaster_core::audio::ChainSettings;
using kestrun_broadcaster_core::audio::SignalChain;
using kestrun_broadcaster_core::dsp::limiter::Limiter;
using kestrun_broadcaster_core::encoder::lame::Mp3Encoder;
using kestrun_broadcaster_core::encoder::mp3frame::Frame;

// Feeds interleaved stereo at the chain's rate in 10 ms passes, as the
// processing thread does; `after` sees the block after process() with the
// audio time (in seconds) at the end of the pass. Returns the whole output.
std::vector<float> feed(SignalChain& chain, std::span<const float> input,
                        const std::function<void(SignalChain&, double)>& after = {}) {
  std::vector<float> out;
  const std::size_t pass = 2 * (chain.rate() / 100);
  for (std::size_t pos = 0; pos < input.size(); pos += pass) {
    chain.take_input(input.subspan(pos, std::min(pass, input.size() - pos)), 2);
    chain.process();
    out.insert(out.end(), chain.block().begin(), chain.block().end());
    if (after) after(chain, static_cast<double>((pos + pass) / 2) / chain.rate());
    chain.clear_block();
  }
  return out;
}

float peak_of(std::span<const float> x) {
  float peak = 0.0f;
  for (float v : x) peak = std::max(peak, std::fabs(v));
  return peak;
}

// Every sample enters within +/-4.0 (+12 dBFS); samples that are not finite
// enter as silence.
TEST(SignalChainEntry, CutsSamplesToTwelveDecibelsAboveFullScale) {
  SignalChain chain(ChainSettings{});
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> in{1e6f, -1e6f, 3e38f, -std::numeric_limits<float>::max(), 4.0f, -3.9f, 0.5f,
                              std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::quiet_NaN(),
                              -inf};
  chain.take_input(in, 2);
  const std::vector<float> want{4.0f, -4.0f, 4.0f, -4.0f, 4.0f, -3.9f, 0.5f,
                                std::numeric_limits<float>::denorm_min(), 0.0f, 0.0f};
  EXPECT_EQ(std::vector<float>(chain.block().begin(), chain.block().end()), want);
}

struct Spike {
  const char* name;
  float value;
};

void PrintTo(const Spike& s, std::ostream* os) { *os << s.name; }

class HugeSample : public ::testing::TestWithParam<Spike> {};

// One huge but finite sample under +20 dB of input gain: the encoder only
// ever sees finite audio, the output meter keeps reading and the leveller
// does not lose its level for minutes.
TEST_P(HugeSample, IsCutDownAtTheEntry) {
  const std::uint32_t rate = 48000;
  ChainSettings s;
  s.rate = rate;
  s.gain_db = 20.0f;
  SignalChain chain(s);
  Mp3Encoder encoder = std::move(Mp3Encoder::create(128, rate)).value();
  std::vector<Frame> frames;

  // Some 5 LU above the loudness target once the input gain is applied: the
  // leveller is pulling it down when the spike comes.
  auto input = kb_dsp_test::music_like(rate, -34.0, 20.0);
  const double spike_at = 12.0;
  const std::size_t spike = static_cast<std::size_t>(spike_at * rate);
  input[2 * spike] = GetParam().value;

  struct Reading {
    double t;
    Levels levels;
  };
  std::vector<Reading> readings;
  bool finite = true;
  feed(chain, input, [&](SignalChain& c, double t) {
    for (float v : c.block()) {
      if (!std::isfinite(v)) finite = false;
    }
    // A non-finite block would abort the encoder, and the test with it.
    if (finite) c.encode(encoder, frames);
    frames.clear();
    if (c.levels_due()) readings.push_back({t, c.take_levels()});
  });
  ASSERT_TRUE(finite) << "the encoder's input holds a sample that is not finite";

  // The first reading at or after `t`.
  auto at = [&](double t) {
    const auto it = std::find_if(readings.begin(), readings.end(), [&](const Reading& r) { return r.t >= t; });
    return it == readings.end() ? Reading{-1.0, {}} : *it;
  };
  const Reading before = at(spike_at - 0.05);
  ASSERT_GE(before.t, 0.0);
  ASSERT_LT(before.t, spike_at);
  ASSERT_TRUE(before.levels.loudness_lufs) << "the output meter reads before the spike";
  for (const Reading& r : readings) {
    EXPECT_GE(r.levels.agc_gain_db, -15.0f) << "at " << r.t << " s";
    EXPECT_LE(r.levels.agc_gain_db, 12.0f) << "at " << r.t << " s";
    if (r.t >= spike_at + 3.5) {
      ASSERT_TRUE(r.levels.loudness_lufs && std::isfinite(*r.levels.loudness_lufs))
          << "the output meter does not read at " << r.t << " s";
    }
  }
  const Reading later = at(spike_at + 5.0);
  ASSERT_GE(later.t, spike_at + 5.0);
  EXPECT_NEAR(later.levels.agc_gain_db, before.levels.agc_gain_db, 1.0)
      << "the leveller's gain 5 s after the spike (" << later.t << " s)";
}

INSTANTIATE_TEST_SUITE_P(Chain, HugeSample,
                         ::testing::Values(Spike{"million", 1e6f}, Spike{"minus_million", -1e6f},
                                           Spike{"near_float_max", 3e38f}),
                         [](const auto& row) { return std::string(row.param.name); });

// The pipeline benchmark's case: a 32-bit float recording of programme-like
// noise holding a few huge samples, run through the chain as the benchmark
// runs it (48 kHz input converted to 44.1 kHz, 128 kbit/s). The run reaches the
// end, and 10 s after the last spike the decoded stream is as loud as that of
// the same recording without spikes.
TEST(HugeSample, LeavesTheStreamAsLoudTenSecondsLater) {
  const std::uint32_t in_rate = 48000;
  const std::uint32_t rate = 44100;
  const double seconds = 40.0;
  // Pink noise whose level wanders slowly over some 10 dB.
  std::vector<float> clean = kb_dsp_test::pink_noise(in_rate, -24.0, seconds, 11);
  for (std::size_t i = 0; i < clean.size() / 2; ++i) {
    const double t = static_cast<double>(i) / in_rate;
    const double db =
        4.0 * std::sin(2.0 * std::numbers::pi * t / 11.0) + 2.0 * std::sin(2.0 * std::numbers::pi * t / 7.0);
    const float g = static_cast<float>(std::pow(10.0, db / 20.0));
    clean[2 * i] *= g;
    clean[2 * i + 1] *= g;
  }
  std::vector<float> spiky = clean;
  const double last_spike = 20.0;
  for (const auto& [t, ch, v] : {std::tuple{4.0, 0, 3e38f}, std::tuple{9.5, 1, -1e6f}, std::tuple{9.5, 0, -1e6f},
                                 std::tuple{15.2, 1, 3e38f}, std::tuple{last_spike, 0, -1e6f}}) {
    spiky[2 * static_cast<std::size_t>(t * in_rate) + static_cast<std::size_t>(ch)] = v;
  }

  auto stream = [&](const std::vector<float>& input) {
    ChainSettings s;
    s.rate = rate;
    SignalChain chain(s);
    EXPECT_TRUE(chain.set_input_rate(in_rate));
    Mp3Encoder encoder = std::move(Mp3Encoder::create(128, rate)).value();
    std::vector<Frame> frames;
    std::vector<std::uint8_t> mp3;
    const std::size_t pass = 2 * (in_rate / 100);
    for (std::size_t pos = 0; pos < input.size(); pos += pass) {
      chain.take_input(std::span<const float>(input).subspan(pos, std::min(pass, input.size() - pos)), 2);
      chain.process();
      chain.encode(encoder, frames);
      for (const auto& f : frames) mp3.insert(mp3.end(), f.bytes().begin(), f.bytes().end());
      frames.clear();
      chain.clear_block();
    }
    return kb_dsp_test::decode_mp3(mp3);
  };
  const auto expected = stream(clean);
  const auto got = stream(spiky);
  ASSERT_TRUE(expected.error.empty()) << expected.error;
  ASSERT_TRUE(got.error.empty()) << got.error;
  const std::size_t from = 2 * static_cast<std::size_t>((last_spike + 10.0) * rate);
  ASSERT_GT(got.samples.size(), from + 2 * 9 * rate) << "the stream reaches the end";
  ASSERT_GT(expected.samples.size(), from + 2 * 9 * rate);

  auto loudness = [&](const std::vector<float>& decoded) {
    kb_dsp_test::Ebur128 meter(rate);
    meter.add(std::span<const float>(decoded).subspan(from));
    return meter.integrated();
  };
  EXPECT_NEAR(loudness(got.samples), loudness(expected.samples), 0.5);
}

// The limiter comes after the leveller: while the leveller lifts a quiet
// programme by its full 10 dB, clicks well under the ceiling at the input
// would leave above it if the limiter ran first.
TEST(ChainOrder, CeilingHoldsWhileTheLevellerBoosts) {
  const std::uint32_t rate = 48000;
  ChainSettings s;
  s.rate = rate;
  s.max_gain_db = 10.0f;
  SignalChain chain(s);
  auto input = kb_dsp_test::pink_noise(rate, -36.0, 20.0);
  // A click of four samples at -3 dBFS every second.
  const float click = 0.7f;
  for (std::size_t second = 1; second < 20; ++second) {
    for (std::size_t i = 0; i < 4; ++i) {
      const float v = i % 2 == 0 ? click : -click;
      input[2 * (second * rate + i)] = v;
      input[2 * (second * rate + i) + 1] = v;
    }
  }
  const auto out = feed(chain, input);
  ASSERT_GT(chain.leveller().gain_db(), 9.0) << "the leveller is boosting";
  ASSERT_GT(click * chain.leveller().gain(), 2.0 * Limiter::kCeiling) << "the clicks, boosted, would pass the ceiling";
  EXPECT_LE(peak_of(out), Limiter::kCeiling);
}

// A change of the input gain from 0 to +20 dB glides there with a 20 ms time
// constant instead of jumping.
TEST(ChainGainStage, InputGainGlidesOverTwentyMilliseconds) {
  const std::uint32_t rate = 48000;
  ChainSettings s;
  s.rate = rate;
  s.loudness_enabled = false;
  SignalChain chain(s);
  // A constant level well under the ceiling even after +20 dB: the limiter
  // passes it unchanged, so each output sample over the input is the gain.
  const float level = 0.01f;
  const std::vector<float> dc(2 * rate / 5, level);
  feed(chain, dc);
  chain.set_gain_db(20.0f);
  const auto out = feed(chain, dc);
  const std::size_t delay = chain.limiter().lookahead();
  // The gain applied to the k-th frame after the change.
  auto gain = [&](std::size_t k) { return out[2 * (delay + k)] / level; };

  EXPECT_LT(gain(0), 1.05f) << "the first frame is not at full gain";
  const std::size_t tau = rate / 50;  // 20 ms of frames
  const float one_tau = 10.0f - 9.0f * std::exp(-1.0f);
  EXPECT_NEAR(gain(tau - 1), one_tau, 0.2f) << "after 20 ms, 1 - 1/e of the way";
  EXPECT_NEAR(gain(5 * tau - 1), 10.0f - 9.0f * std::exp(-5.0f), 0.1f) << "after 100 ms, 99 % of the way";
  for (std::size_t k = 1; k < 5 * tau; ++k) ASSERT_GE(gain(k), gain(k - 1)) << k;
}

}  // namespace
