// The leveller and the limiter written out plainly, one frame and one step at
// a time, with no splitting of loops, no vector lanes and no hoisted state.
// The production versions are restructured for speed; they must still agree
// with these bit for bit, so a faster loop can never change the arithmetic.

#include "dsp/limiter.hpp"
#include "dsp/loudness.hpp"

#include "dsp/dsp_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

namespace {

using kestrun_broadcaster_core::dsp::limiter::Limiter;
using kestrun_broadcaster_core::dsp::limiter::LimiterTestAccess;
using kestrun_broadcaster_core::dsp::loudness::Leveller;

// Biquad coefficients already divided by a0, which is why a0 has no field.
struct Coefs {
  double b0, b1, b2, a1, a2;
};

// Weights each frame, sums its energy into blocks and keeps the last 30 block means in a ring. The
// order of the operations is part of the model, because floating-point results change with it.
class PlainMeter {
public:
  explicit PlainMeter(std::uint32_t rate) {
    const double fs = rate;
    {
      // The tangent corrects the frequency for the bilinear transform, so the filter keeps its
      // analogue corner at each sampling rate.
      const double k = std::tan(5284.078578647628 / fs);
      const double q = 0.7071752369554196;
      const double vh = 1.5848647011308556;
      const double vb = 1.2587209302325617;
      const double a0 = 1.0 + k / q + k * k;
      shelf_ = {(vh + vb * k / q + k * k) / a0, 2.0 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0,
                2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
    }
    {
      const double k = std::tan(119.8061151453059 / fs);
      const double q = 0.5003270373238773;
      const double a0 = 1.0 + k / q + k * k;
      // The numerator stays 1, -2, 1 and is not divided by a0; the filter's gain, and so the bits,
      // depend on that.
      highpass_ = {1.0, -2.0, 1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
    }
    block_len_ = std::max(1.0, std::round(fs * 0.1));
  }

  // One frame; true when it closed a block.
  bool feed(float left, float right) {
    // Each channel owns four state values, two for each filter: left from 0, right from 4.
    const double yl = weigh(left, 0);
    const double yr = weigh(right, 4);
    block_sum_ += yl * yl + yr * yr;
    block_count_ += 1;
    if (block_count_ < block_len_) return false;
    ring_[ring_pos_] = block_sum_ / block_count_;
    // Remembers the slot just written before the position moves on, as block() counts back from
    // it.
    last_ = ring_pos_;
    ring_pos_ = (ring_pos_ + 1) % 30;
    ring_filled_ = std::min(ring_filled_ + 1, 30);
    block_sum_ = 0.0;
    block_count_ = 0;
    // Flushes tiny states only when a block closes. Doing it at another moment would alter later
    // bits.
    for (double& s : state_) {
      if (std::fabs(s) < 1e-30) s = 0.0;
    }
    return true;
  }

  // block(0) is the newest. Adding 30 keeps the index from going negative: slot 1 looked at 3 back
  // is (1 + 30 - 3) % 30 = 28. Slots not yet written read as 0, so filled() has to be checked
  // first.
  double block(int back) const { return ring_[(last_ + 30 - back) % 30]; }
  int filled() const { return ring_filled_; }

private:
  // Transposed direct form II: s1 must be renewed before s2, because it needs the s2 of the
  // previous sample.
  static double biquad(const Coefs& c, double x, double& s1, double& s2) {
    const double y = c.b0 * x + s1;
    s1 = c.b1 * x - c.a1 * y + s2;
    s2 = c.b2 * x - c.a2 * y;
    return y;
  }
  double weigh(float sample, int at) {
    const double y1 = biquad(shelf_, static_cast<double>(sample), state_[at], state_[at + 1]);
    return biquad(highpass_, y1, state_[at + 2], state_[at + 3]);
  }

  Coefs shelf_{}, highpass_{};
  std::array<double, 8> state_{};
  std::array<double, 30> ring_{};
  double block_sum_ = 0.0;
  int ring_pos_ = 0, ring_filled_ = 0, last_ = 0;
  double block_len_ = 1.0;
  double block_count_ = 0.0;
};

class PlainLeveller {
public:
  // The settings are used as given, without clamping, so they must already be in range. The
  // coefficient gives the applied gain a 50 ms time constant.
  PlainLeveller(std::uint32_t rate, double target, double max_gain)
      : target_(target), max_gain_(max_gain), meter_(rate), sample_coef_(1.0 - std::exp(-1.0 / (0.05 * rate))) {}

  void process(float* s, std::size_t count) {
    if (count < 2) return;
    for (std::size_t i = 0; i + 1 < count; i += 2) {
      // The block is judged on the input samples before gain is applied, so the leveller does not
      // measure its own output. A new target already works on the frame that closed the block.
      if (meter_.feed(s[i], s[i + 1])) decide();
      if (gain_target_ == 1.0 && gain_ == 1.0) continue;
      gain_ = gain_ + (gain_target_ - gain_) * sample_coef_;
      // The steps shrink and would hardly ever meet the target exactly. Snapping makes the 1.0
      // test above come true, after which samples pass unmultiplied.
      if (std::fabs(gain_ - gain_target_) < 1e-6) gain_ = gain_target_;
      // The gain is narrowed to float before the multiplication; multiplying in double and
      // narrowing afterwards could give another last bit.
      s[i] *= static_cast<float>(gain_);
      s[i + 1] *= static_cast<float>(gain_);
    }
  }

  double gain_db() const { return gain_db_; }
  double gain() const { return gain_; }
  std::optional<double> reference() const { return reference_; }

private:
  static double lufs(double ms) { return 10.0 * std::log10(ms) - 0.691; }

  void decide() {
    const double x = meter_.block(0);
    const double z = std::max(target_ - max_gain_ - 10.0, -50.0);
    bool accepted = false;
    // Fewer than four blocks cannot form a momentary value, so the first three are always
    // rejected.
    if (meter_.filled() >= 4) {
      const double p = (x + meter_.block(1) + meter_.block(2) + meter_.block(3)) / 4.0;
      if (p > 0.0) {
        const double m = lufs(p);
        // Both the 400 ms mean and the newest block must pass both gates. A silent block fails by
        // x > 0 even while louder blocks keep the mean up, and this also keeps zero out of the
        // logarithm. Without a reference only the absolute gate counts.
        if (m >= z && x > 0.0 && (!reference_ || m >= *reference_ - 20.0)) {
          const double b = lufs(x);
          accepted = b >= z && (!reference_ || b >= *reference_ - 20.0);
        }
      }
    }
    // Rejected blocks take a slot too, and so push old accepted ones out.
    history_[pos_] = {x, accepted};
    pos_ = (pos_ + 1) % 30;
    int n = 0;
    double sum = 0.0;
    // Adds in slot order, not by age, since the order of additions affects the last bits.
    for (const auto& [hx, ok] : history_) {
      if (ok) {
        ++n;
        sum += hx;
      }
    }
    // Under ten accepted blocks the gain target stays, and the reference sinks 0.05 LU per block,
    // half an LU a second. It is dropped once its relative gate would no longer lie above the
    // absolute one.
    if (n < 10) {
      if (reference_) {
        const double lowered = *reference_ - 0.05;
        if (lowered - 20.0 > z) reference_ = lowered;
        else reference_.reset();
      }
      return;
    }
    const double mean = sum / n;
    const double g = mean > 0.0 ? lufs(mean) : -INFINITY;
    reference_ = g;
    // Holds the wanted gain between -15 dB and the maximum: for target -16, a reference of -30
    // asks for 14 and gets 12.
    const double desired = std::min(max_gain_, std::max(-15.0, target_ - g));
    // Runs once per block, so 15 and 40 blocks are time constants of 1.5 s down and 4 s up.
    gain_db_ += (desired - gain_db_) * (gain_db_ > desired ? 1.0 - std::exp(-1.0 / 15.0) : 1.0 - std::exp(-1.0 / 40.0));
    gain_target_ = std::pow(10.0, gain_db_ / 20.0);
  }

  double target_, max_gain_;
  PlainMeter meter_;
  std::optional<double> reference_;
  std::array<std::pair<double, bool>, 30> history_{};
  int pos_ = 0;
  double gain_db_ = 0.0, gain_target_ = 1.0, gain_ = 1.0;
  double sample_coef_;
};

// Finds the gain each frame needs, takes the minimum over a window, lets it recover slowly,
// averages it over l_ frames and applies it to audio delayed by l_ frames.
class PlainLimiter {
public:
  explicit PlainLimiter(std::uint32_t rate)
      : l_(static_cast<std::uint32_t>(std::max(1.0f, std::round(static_cast<float>(rate) * 0.005f)))),
        delay_(2 * l_, 0.0f),
        box_(l_, 1.0f),
        box_sum_(l_),
        release_(std::exp(-1.0f / (0.1f * static_cast<float>(rate)))) {}

  void process(float* s, std::size_t count) {
    for (std::size_t i = 0; i + 1 < count; i += 2) frame(s[i], s[i + 1]);
  }
  // The next minimum starts from the gain in force, not from 1.0, so a reduction that is still
  // going on is not lost between two reads.
  float take_min_gain() {
    const float g = min_gain_;
    min_gain_ = current_gain_;
    return g;
  }
  double box_sum() const { return box_sum_; }

private:
  void frame(float& left, float& right) {
    const float al = std::fabs(left), ar = std::fabs(right);
    // A NaN in one channel leaves the peak to the other. If both are NaN the comparison below is
    // false and the gain needed is 1.
    const float peak = std::isnan(al) ? ar : std::isnan(ar) ? al : std::max(al, ar);
    const float need = peak > ceiling_ ? ceiling_ / peak : 1.0f;
    while (!window_.empty() && window_.back().second >= need) window_.pop_back();
    // Entries that need no more reduction than the new one have been removed, so gains rise from
    // front to back and the front is the minimum. Entries leave after l_ frames; adding l_ to the
    // stored index avoids an unsigned underflow in the first frames.
    window_.emplace_back(index_, need);
    while (!window_.empty() && window_.front().first + l_ < index_) window_.pop_front();
    const float m = window_.empty() ? 1.0f : window_.front().second;
    // Falls at once to a lower gain but returns with a 100 ms time constant.
    envelope_ = m < envelope_ ? m : m + (envelope_ - m) * release_;
    const float old = box_[box_pos_];
    box_[box_pos_] = envelope_;
    box_pos_ = (box_pos_ + 1) % l_;
    box_sum_ += static_cast<double>(envelope_) - static_cast<double>(old);
    // Adding and subtracting leaves small rounding errors in the running sum, so it is rebuilt
    // from the box every 65,536 frames. The production limiter has to do this on the same frame
    // for the bits to agree.
    if (++since_ == 65536) {
      box_sum_ = 0.0;
      for (float v : box_) box_sum_ += v;
      since_ = 0;
    }
    const float gain = static_cast<float>(std::min(box_sum_ / l_, 1.0));
    // The old frame is read before the new one takes its slot. When a peak comes out l_ frames
    // later, the whole box holds envelopes at or below the gain it needs, so the average is low
    // enough; the clamp catches what rounding leaves.
    const float dl = delay_[2 * delay_pos_], dr = delay_[2 * delay_pos_ + 1];
    delay_[2 * delay_pos_] = left;
    delay_[2 * delay_pos_ + 1] = right;
    delay_pos_ = (delay_pos_ + 1) % l_;
    left = std::clamp(dl * gain, -ceiling_, ceiling_);
    right = std::clamp(dr * gain, -ceiling_, ceiling_);
    current_gain_ = gain;
    min_gain_ = std::min(min_gain_, gain);
    ++index_;
  }

  // Declared first because members are initialised in this order and the delay, the box and its
  // sum are sized from it. The sum starts at l_ since the box starts full of ones.
  std::uint32_t l_;
  std::vector<float> delay_;
  std::deque<std::pair<std::uint64_t, float>> window_;
  std::vector<float> box_;
  std::uint32_t delay_pos_ = 0, box_pos_ = 0, since_ = 0;
  std::uint64_t index_ = 0;
  double box_sum_;
  float ceiling_ = 0.8912509f;
  float release_;
  float envelope_ = 1.0f, current_gain_ = 1.0f, min_gain_ = 1.0f;
};

// A programme that exercises every branch: a loud start the leveller pulls
// down, a pause that lets the reference sink, a quiet passage it lifts, and
// peaks far over the ceiling for the limiter.
std::vector<float> programme(std::uint32_t rate) {
  std::vector<float> s = kb_dsp_test::music_like(rate, -12.0, 6.0, 5);
  s.resize(s.size() + 2 * 3 * rate, 0.0f);
  const auto quiet = kb_dsp_test::music_like(rate, -30.0, 12.0, 9);
  s.insert(s.end(), quiet.begin(), quiet.end());
  // The odd step of 2 * rate + 1 floats sets a peak about once a second and switches channel each
  // time.
  for (std::size_t i = 0; i < s.size(); i += 2 * rate + 1) s[i] = 3.0f;
  return s;
}

// Compares bytes, since == would treat 0.0 and -0.0 as equal and two identical NaNs as different.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(PlainModels, LevellerAgreesBitForBit) {
  for (std::uint32_t rate : {44100u, 48000u}) {
    SCOPED_TRACE(rate);
    const auto input = programme(rate);
    auto ours = input;
    auto plain = input;
    Leveller leveller(rate, true, -16.0f, 12.0f);
    PlainLeveller model(rate, -16.0, 12.0);
    const std::size_t pass = 2 * (rate / 100);
    for (std::size_t pos = 0; pos < input.size(); pos += pass) {
      const std::size_t n = std::min(pass, input.size() - pos);
      leveller.process(ours.data() + pos, n);
      model.process(plain.data() + pos, n);
      // Checked after each pass, so a failure points to the 10 ms where the two first part.
      ASSERT_EQ(leveller.gain(), model.gain()) << "at sample " << pos;
    }
    EXPECT_TRUE(same_bits(ours, plain));
    EXPECT_EQ(leveller.gain_db(), model.gain_db());
    EXPECT_EQ(leveller.reference(), model.reference());
    // Shows that the rising branch really ran; two gains that both stayed at zero would also
    // agree.
    EXPECT_GT(leveller.gain_db(), 3.0) << "the quiet passage was lifted";
  }
}

TEST(PlainModels, LimiterAgreesBitForBitAcrossTheRecomputation) {
  for (std::uint32_t rate : {44100u, 48000u}) {
    SCOPED_TRACE(rate);
    auto input = programme(rate);
    for (float& v : input) v *= 4.0f;
    auto ours = input;
    auto plain = input;
    Limiter limiter(rate);
    PlainLimiter model(rate);
    const std::size_t pass = 2 * (rate / 100);
    for (std::size_t pos = 0; pos < input.size(); pos += pass) {
      const std::size_t n = std::min(pass, input.size() - pos);
      limiter.process(ours.data() + pos, n);
      model.process(plain.data() + pos, n);
      // Reading the minimum also resets it, so both sides must be read equally often.
      ASSERT_EQ(limiter.take_min_gain(), model.take_min_gain()) << "at sample " << pos;
    }
    // 21 seconds at 44.1 kHz are 926,100 frames, so the sum is rebuilt 14 times; the check demands
    // more than three.
    ASSERT_GT(input.size() / 2, 3u * 65536u);
    EXPECT_TRUE(same_bits(ours, plain));
    // The sum is a double, so this catches a drift that the float gain would round away.
    EXPECT_EQ(LimiterTestAccess::box_sum(limiter), model.box_sum());
  }
}

}  // namespace
