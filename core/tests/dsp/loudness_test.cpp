/*
 * Checks the loudness filters, the meter, the settings limits and the leveller with generated
 * interleaved stereo whose level is known beforehand. Readings are compared with fixed numbers or
 * with a reference meter fed the same samples. Time is counted in blocks of 100 ms: 4 blocks make
 * a momentary value, 30 a readout, and the leveller decides once per block. The leveller tests
 * build a signal from passages, run it through process(), which rewrites the samples in place, and
 * then read the gates, the reference and the gain. Meters and levellers keep state between calls,
 * so the order of the feeds matters.
 */
#include "dsp/loudness.hpp"

#include "dsp/dsp_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace {

using kestrun_broadcaster_core::dsp::loudness::block_len_for;
using kestrun_broadcaster_core::dsp::loudness::k_highpass;
using kestrun_broadcaster_core::dsp::loudness::k_shelf;
using kestrun_broadcaster_core::dsp::loudness::Leveller;
using kestrun_broadcaster_core::dsp::loudness::LoudnessMeter;
using kestrun_broadcaster_core::dsp::loudness::validate_settings;

TEST(KWeighting, CoefficientsAt48kMatchTheStandardTable) {
  const auto sh = k_shelf(48000);
  EXPECT_NEAR(sh.b0, 1.53512485958697, 1e-12);
  EXPECT_NEAR(sh.b1, -2.69169618940638, 1e-12);
  EXPECT_NEAR(sh.b2, 1.19839281085285, 1e-12);
  EXPECT_NEAR(sh.a1, -1.69065929318241, 1e-12);
  EXPECT_NEAR(sh.a2, 0.73248077421585, 1e-12);
  const auto hp = k_highpass(48000);
  // The high-pass numerator is exactly 1, -2, 1 because it is not divided by a0, so these three
  // are compared without a tolerance.
  EXPECT_EQ(hp.b0, 1.0);
  EXPECT_EQ(hp.b1, -2.0);
  EXPECT_EQ(hp.b2, 1.0);
  EXPECT_NEAR(hp.a1, -1.99004745483398, 1e-12);
  EXPECT_NEAR(hp.a2, 0.99007225036621, 1e-12);
  EXPECT_EQ(block_len_for(48000), 4800u);
  EXPECT_EQ(block_len_for(44100), 4410u);
  // A tenth of a second at 4 Hz is 0.4 frames, which would round to 0; the length is held at 1 so
  // that a block can always close.
  EXPECT_EQ(block_len_for(4), 1u);
}

// At 48 kHz three seconds are 144,000 frames, exactly 30 blocks of 4,800. Holding back the last
// two floats, which are one stereo frame, leaves the thirtieth block open, so the reading has to
// appear with that one frame.
TEST(LoudnessMeter, ReadsMinus20ForTheReferenceSine) {
  LoudnessMeter m(48000);
  const auto s = kb_dsp_test::sine(48000, 997.0, -20.0, 3.0);
  m.feed(s.data(), s.size() - 2);
  EXPECT_FALSE(m.readout()) << "no reading before 30 blocks";
  m.feed(s.data() + s.size() - 2, 2);
  ASSERT_TRUE(m.readout());
  EXPECT_FLOAT_EQ(*m.readout(), -20.0f);
}

// Four seconds of silence are 40 blocks, more than the 30 the meter remembers, so the tone has
// left both windows. The filter states must then be exactly 0.0: a decaying filter would otherwise
// linger in ever smaller numbers, which are slow to compute with.
TEST(LoudnessMeter, SilenceHasNoReadingAndLeavesNoDenormals) {
  LoudnessMeter m(44100);
  const auto tone = kb_dsp_test::sine(44100, 1000.0, -10.0, 1.0);
  m.feed(tone.data(), tone.size());
  const std::vector<float> silence(2 * 44100 * 4, 0.0f);
  m.feed(silence.data(), silence.size());
  EXPECT_FALSE(m.readout());
  EXPECT_FALSE(m.momentary());
  for (double s : m.state()) EXPECT_EQ(s, 0.0);
}

TEST(LoudnessMeter, OddCountsFeedWholeFramesOnly) {
  LoudnessMeter m(44100);
  const std::vector<float> s(9, 0.5f);
  m.feed(s.data(), s.size());
  // Nine floats hold four whole frames; the ninth, a left sample without its right one, is not
  // counted.
  EXPECT_EQ(m.block_count(), 4u);
}

// One signal for the comparison with the reference meter; the name goes into the failure trace.
struct MeterCase {
  std::string name;
  std::uint32_t rate;
  std::vector<float> signal;
};

// Builds the same seven signals at both rates, 14 cases in all, from 60 Hz to 15 kHz and from -40
// to -3 dB, so that both weighting filters are tried well away from 997 Hz.
std::vector<MeterCase> meter_cases() {
  std::vector<MeterCase> cases;
  for (std::uint32_t rate : {44100u, 48000u}) {
    const std::string r = std::to_string(rate);
    cases.push_back({"sine997_m20_" + r, rate, kb_dsp_test::sine(rate, 997.0, -20.0, 5.0)});
    cases.push_back({"sine60_m6_" + r, rate, kb_dsp_test::sine(rate, 60.0, -6.0, 5.0)});
    cases.push_back({"sine440_m40_" + r, rate, kb_dsp_test::sine(rate, 440.0, -40.0, 5.0)});
    cases.push_back({"sine5k_m12_" + r, rate, kb_dsp_test::sine(rate, 5000.0, -12.0, 5.0)});
    cases.push_back({"sine15k_m3_" + r, rate, kb_dsp_test::sine(rate, 15000.0, -3.0, 5.0)});
    cases.push_back({"pink_m23_" + r, rate, kb_dsp_test::pink_noise(rate, -23.0, 5.0)});
    cases.push_back({"pink_m12_" + r, rate, kb_dsp_test::pink_noise(rate, -12.0, 5.0, 3)});
  }
  return cases;
}

TEST(LoudnessMeter, AgreesWithTheReferenceMeterAtEveryBlockEnd) {
  for (const auto& c : meter_cases()) {
    SCOPED_TRACE(c.name);
    LoudnessMeter ours(c.rate);
    kb_dsp_test::Ebur128 ref(c.rate);
    // Counted in floats, two for each frame, so one part closes exactly one block and both meters
    // are read at the same instant.
    const std::size_t block = 2 * block_len_for(c.rate);
    std::size_t blocks = 0;
    for (std::size_t pos = 0; pos + block <= c.signal.size(); pos += block) {
      const std::span<const float> part(c.signal.data() + pos, block);
      // feed() returns how many blocks it closed, here one, because each part begins on a block
      // boundary.
      ASSERT_EQ(ours.feed(part.data(), part.size()), 1u);
      ref.add(part);
      ++blocks;
      if (blocks >= 4) {
        ASSERT_TRUE(ours.momentary());
        EXPECT_NEAR(*ours.momentary(), ref.momentary(), 0.1) << "block " << blocks;
      }
      if (blocks >= 30) {
        ASSERT_TRUE(ours.readout());
        EXPECT_NEAR(*ours.readout(), ref.shortterm(), 0.1) << "block " << blocks;
      } else {
        EXPECT_FALSE(ours.readout());
      }
    }
    // Five seconds give about 50 blocks. Without this floor a signal that came out too short would
    // pass with hardly a comparison made.
    EXPECT_GE(blocks, 45u);
  }
}

// Finite targets are clamped to -24 to -9 and finite gains to 0 to 12. A target that is not finite
// takes the default instead of the nearest limit: minus infinity gives -16, not -24. A NaN gain
// becomes 12. The constructor has to apply the same rules as validate_settings.
TEST(LevellerSettings, AreValidatedAndClamped) {
  struct Case {
    float target, max_gain;
    double want_target, want_max;
  };
  const Case cases[] = {
      {NAN, 6.0f, -16.0, 6.0},
      {-100.0f, 6.0f, -24.0, 6.0},
      {-3.0f, 6.0f, -9.0, 6.0},
      {-18.0f, INFINITY, -18.0, 12.0},
      {-18.0f, -3.0f, -18.0, 0.0},
      {-18.0f, 20.0f, -18.0, 12.0},
      {-INFINITY, NAN, -16.0, 12.0},
  };
  for (const auto& c : cases) {
    const auto s = validate_settings(c.target, c.max_gain);
    EXPECT_EQ(s.target_lufs, c.want_target) << c.target << " " << c.max_gain;
    EXPECT_EQ(s.max_gain_db, c.want_max) << c.target << " " << c.max_gain;
    Leveller l(48000, true, c.target, c.max_gain);
    EXPECT_EQ(l.target_lufs(), c.want_target);
    EXPECT_EQ(l.max_gain_db(), c.want_max);
  }
}

// The gate lies 10 LU under the quietest input that full gain can still bring to the target: -16 -
// 12 - 10 = -38. Allowing more gain therefore lets quieter material count.
TEST(Leveller, AbsoluteGateFollowsTargetAndMaximumGain) {
  EXPECT_EQ(Leveller(48000, true, -24.0f, 0.0f).absolute_gate(), -34.0);
  EXPECT_EQ(Leveller(48000, true, -24.0f, 12.0f).absolute_gate(), -46.0);
  EXPECT_EQ(Leveller(48000, true, -16.0f, 12.0f).absolute_gate(), -38.0);
}

// One float is not a stereo frame, so neither the sample nor the meter's frame count may change.
TEST(Leveller, FewerThanTwoSamplesDoNothing) {
  Leveller l(48000, true, -16.0f, 12.0f);
  float one = 0.7f;
  l.process(&one, 1);
  l.process(&one, 0);
  EXPECT_EQ(one, 0.7f);
  EXPECT_EQ(l.meter().block_count(), 0u);
}

// A programme of steady passages: 997 Hz sines whose peak in dBFS equals
// their loudness in LUFS, or silence (no level).
struct Passage {
  std::optional<double> lufs;
  double seconds;
};

// Joins the passages end to end. Silence needs its own branch since no finite level in dB
// describes it; its length is cut to whole frames before doubling for the two channels.
std::vector<float> programme(std::uint32_t rate, const std::vector<Passage>& passages) {
  std::vector<float> out;
  for (const auto& p : passages) {
    std::vector<float> part = p.lufs ? kb_dsp_test::sine(rate, 997.0, *p.lufs, p.seconds)
                                     : std::vector<float>(2 * static_cast<std::size_t>(p.seconds * rate), 0.0f);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// Runs a programme block by block and returns whether each block passed.
std::vector<bool> decisions(Leveller& l, std::uint32_t rate, const std::vector<float>& signal) {
  std::vector<bool> out;
  const std::size_t block = 2 * block_len_for(rate);
  // process() writes its result over its input, so the caller's signal is copied first.
  std::vector<float> work(signal);
  // Each call covers exactly one block, so last_accepted() belongs to the block just fed and
  // out[i] is the verdict on block i. A remainder shorter than a block is dropped.
  for (std::size_t pos = 0; pos + block <= work.size(); pos += block) {
    l.process(work.data() + pos, block);
    out.push_back(l.last_accepted());
  }
  return out;
}

// With target -16 and gain 12 the absolute gate is -38 LUFS; the relative gate is 20 LU under the
// reference. In the sinking case -10 puts the relative gate at -30, so -32 fails. The reference
// holds for 20 blocks, until 7 s, then drops 0.05 per block; it needs 40 more blocks to reach -12,
// so the passage passes from about 11 s, between the checks at 9 and 13 s. In the last case the
// first block at -36 averages with three silent ones to about -42, under the gate.
TEST(Leveller, GatesFollowTheAbsoluteAndRelativeGates) {
  struct Check {
    double at_s;  // end of the block examined
    bool accepted;
  };
  struct Case {
    std::string name;
    float target, max_gain;
    std::vector<Passage> passages;
    std::vector<Check> checks;
  };
  const std::vector<Case> cases = {
      {"steady programme passes after 400 ms", -16, 12, {{-20, 3}}, {{0.3, false}, {0.4, true}, {2.0, true}}},
      {"a pause fails at once and stays out", -16, 12, {{-20, 5}, {std::nullopt, 2}}, {{5.1, false}, {5.5, false}, {6.9, false}}},
      {"quiet passage within 20 LU of the reference passes", -16, 12, {{-20, 5}, {-35, 3}}, {{6.0, true}, {7.9, true}}},
      {"passage over 20 LU under the reference fails", -16, 12, {{-12, 5}, {-34, 3}}, {{5.5, false}, {7.0, false}}},
      {"below the absolute gate fails without a reference", -16, 12, {{-40, 3}}, {{1.0, false}, {2.9, false}}},
      {"just above the absolute gate passes", -16, 12, {{-36, 3}}, {{1.0, true}, {2.9, true}}},
      {"a lower maximum gain raises the absolute gate", -24, 0, {{-36, 3}}, {{2.0, false}}},
      {"a higher maximum gain lowers the absolute gate", -24, 12, {{-44, 3}}, {{2.0, true}}},
      {"the reference sinks until a lasting drop passes again",
       -16, 12, {{-10, 5}, {-32, 14}}, {{6.0, false}, {9.0, false}, {13.0, true}, {18.0, true}}},
      {"momentary gate keeps the first block after silence out", -16, 12,
       {{std::nullopt, 1}, {-36, 2}}, {{1.1, false}, {2.0, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Leveller l(48000, true, c.target, c.max_gain);
    const auto d = decisions(l, 48000, programme(48000, c.passages));
    for (const auto& check : c.checks) {
      // Turns the end time of a block into its index: 0.4 s is the fourth block, index 3. Rounding
      // matters because a product such as 2.9999 would be cut to the block before.
      const std::size_t index = static_cast<std::size_t>(std::lround(check.at_s * 10.0)) - 1;
      ASSERT_LT(index, d.size());
      EXPECT_EQ(d[index], check.accepted) << "block ending at " << check.at_s << " s";
    }
  }
}

TEST(Leveller, SilenceHoldsTheGainWhileTheReferenceSinksAway) {
  Leveller l(48000, true, -16.0f, 12.0f);
  std::vector<float> loud = programme(48000, {{-10, 5}});
  l.process(loud.data(), loud.size());
  ASSERT_TRUE(l.reference());
  EXPECT_NEAR(*l.reference(), -10.0, 0.05);

  const std::size_t block = 2 * 4800;
  std::vector<float> silence(block, 0.0f);
  // Accepted blocks leave the 30-block history one by one; the gain and the
  // reference move as long as ten remain.
  for (int i = 0; i < 20; ++i) l.process(silence.data(), silence.size());
  // The loud part filled all 30 history slots and 20 silent blocks replaced 20 of them. Ten is the
  // smallest count that still updates the gain, so the next silent block freezes it.
  EXPECT_EQ(l.accepted_count(), 10u);
  const double held_gain = l.gain_db();
  const double ref = *l.reference();
  // After 150 steps of 0.05 the reference has sunk 7.5 LU to about -17.5. Its relative gate, about
  // -37.5, is still above the absolute one, so the reference must exist throughout.
  for (int k = 1; k <= 150; ++k) {
    l.process(silence.data(), silence.size());
    ASSERT_TRUE(l.reference()) << k;
    EXPECT_NEAR(*l.reference(), ref - 0.05 * k, 1e-9);
    EXPECT_EQ(l.gain_db(), held_gain);
  }
  // It goes once its relative gate would reach the absolute gate (-38 LUFS).
  for (int k = 0; k < 15; ++k) l.process(silence.data(), silence.size());
  EXPECT_FALSE(l.reference());
  EXPECT_EQ(l.gain_db(), held_gain);
}

// The wanted gain is the target minus the input, held between -15 and the maximum: -16 - (-30)
// asks for 14 dB and gets 12. The gain first moves at the tenth accepted block, 1.3 s in. The
// remaining 288 blocks are about seven time constants even at the slower rate, which leaves
// roughly 0.01 dB of a 12 dB rise.
TEST(Leveller, GainSettlesOnTheTargetWithinItsLimits) {
  struct Case {
    double input_lufs;
    float target, max_gain;
    double want_gain_db;
  };
  const Case cases[] = {
      {-5.0, -16.0f, 12.0f, -11.0},   // falls at the 1.5 s rate
      {-30.0, -16.0f, 12.0f, 12.0},   // rises at the 4 s rate and stops at the maximum
      {-30.0, -16.0f, 6.0f, 6.0},     // a lower maximum caps it sooner
      {0.0, -24.0f, 12.0f, -15.0},    // never more than 15 dB down
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input_lufs);
    Leveller l(48000, true, c.target, c.max_gain);
    auto s = programme(48000, {{c.input_lufs, 30}});
    const std::size_t block = 2 * 4800;
    // Follows the gain applied to the samples, which is smoothed separately from gain_db(), to
    // show that it does not overshoot the maximum on its way.
    double highest = -100.0;
    for (std::size_t pos = 0; pos + block <= s.size(); pos += block) {
      l.process(s.data() + pos, block);
      highest = std::max(highest, 20.0 * std::log10(l.gain()));
    }
    EXPECT_NEAR(l.gain_db(), c.want_gain_db, 0.05);
    EXPECT_LE(highest, c.max_gain + 1e-9);
  }
}

TEST(Leveller, BringsASteadySignal8dBUnderTheTargetToItBy15Seconds) {
  for (std::uint32_t rate : {44100u, 48000u}) {
    SCOPED_TRACE(rate);
    auto signal = kb_dsp_test::pink_noise(rate, -26.0, 15.0, 11);
    kb_dsp_test::Ebur128 in_ref(rate);
    in_ref.add(signal);
    // The target is set from the measured level of the noise, not its nominal one, so the distance
    // to cover is 8 dB whatever the generator delivers.
    const double input = in_ref.shortterm();
    const float target = static_cast<float>(input + 8.0);
    // Outside this range the leveller would clamp the target and the comparison at the end would
    // be with the wrong number.
    ASSERT_GE(target, -24.0f);
    ASSERT_LE(target, -9.0f);

    Leveller l(rate, true, target, 12.0f);
    kb_dsp_test::Ebur128 out_ref(rate);
    const std::size_t block = 2 * 441;  // 10 ms passes, like the engine
    const double max_gain = std::pow(10.0, 12.0 / 20.0);
    for (std::size_t pos = 0; pos < signal.size(); pos += block) {
      const std::size_t n = std::min(block, signal.size() - pos);
      l.process(signal.data() + pos, n);
      ASSERT_LE(l.gain(), max_gain);
      // The reference meter has to see the levelled samples, so it is fed after process() has
      // rewritten them.
      out_ref.add(std::span<const float>(signal.data() + pos, n));
    }
    // About 138 gain steps at the rising rate are 3.45 time constants, which leaves about 0.25 of
    // the 8 dB, inside the tolerance.
    EXPECT_NEAR(out_ref.momentary(), target, 0.5);
  }
}

TEST(Leveller, DisabledPassesSamplesUntouchedAndSwitchingRestartsFromZero) {
  Leveller off(48000, false, -16.0f, 12.0f);
  auto s = kb_dsp_test::sine(48000, 997.0, -30.0, 5.0);
  auto work = s;
  off.process(work.data(), work.size());
  EXPECT_EQ(work, s);
  EXPECT_TRUE(off.reference()) << "the gates keep running while disabled";
  EXPECT_EQ(off.gain_db(), 0.0);

  Leveller on(48000, true, -16.0f, 12.0f);
  auto loud = programme(48000, {{-5, 10}});
  on.process(loud.data(), loud.size());
  ASSERT_LT(on.gain_db(), -5.0);
  // The enabled flag comes last here but second in the constructor. Switching off resets gain_db()
  // and gain_target() at once, while gain(), the factor on the samples, moves gradually so that
  // the level does not jump.
  on.configure(-16.0f, 12.0f, false);
  EXPECT_EQ(on.gain_db(), 0.0);
  EXPECT_EQ(on.gain_target(), 1.0);
  // The applied gain glides back to exactly 1.0, then samples pass untouched.
  auto more = programme(48000, {{-5, 2}});
  on.process(more.data(), more.size());
  // An exact 1.0 is required, not a near value, since only then are samples left unmultiplied. Two
  // seconds are ample for a glide with a 50 ms time constant.
  EXPECT_EQ(on.gain(), 1.0);
  auto after = programme(48000, {{-5, 1}});
  auto expect = after;
  on.process(after.data(), after.size());
  EXPECT_EQ(after, expect);
  // Sending the same flag again changes nothing.
  on.configure(-16.0f, 12.0f, false);
  EXPECT_EQ(on.gain(), 1.0);
}

TEST(Leveller, ResultDoesNotDependOnHowTheAudioIsSliced) {
  auto signal = kb_dsp_test::music_like(44100, -30.0, 8.0);
  Leveller whole(44100, true, -16.0f, 12.0f);
  auto a = signal;
  whole.process(a.data(), a.size());

  Leveller sliced(44100, true, -16.0f, 12.0f);
  auto b = signal;
  // Two of the sizes are odd and most are shorter than a block of 8,820 floats, so block ends fall
  // at changing places inside the slices.
  const std::size_t sizes[] = {2, 882, 1, 8820, 17, 4410 * 2, 960};
  std::size_t pos = 0;
  for (std::size_t i = 0; pos < b.size(); ++i) {
    std::size_t n = std::min(sizes[i % std::size(sizes)], b.size() - pos);
    // An odd slice takes one more float, which is there because the end has not been reached;
    // otherwise left and right would swap from the next slice on.
    if (n % 2 == 1 && pos + n < b.size()) ++n;  // whole frames, as the chain delivers
    sliced.process(b.data() + pos, n);
    pos += n;
  }
  // Equality must be exact: filter states, the open block and the gain all carry over between
  // calls, so no rounding may depend on the slicing.
  EXPECT_EQ(a, b);
  EXPECT_EQ(whole.gain_db(), sliced.gain_db());
}

}  // namespace
