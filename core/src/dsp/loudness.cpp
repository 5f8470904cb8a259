/*
 * Weights stereo audio through two filters per channel, records a mean square for each 100 ms
 * block, and steers a slow gain from those blocks. The leveller passes each buffer through its
 * meter, whose callbacks run a decision at every block end and scale each frame after it has been
 * filtered. Measurement therefore sees the unscaled input, although the samples are changed in
 * place. The per-block gain in dB becomes a linear target, which a per-frame smoother then
 * approaches.
 */
#include "dsp/loudness.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kestrun_broadcaster_core::dsp::loudness {

namespace {

// Below this magnitude a filter state is flushed to zero at each block end, so
// silence never leaves the filters in denormal arithmetic.
constexpr double kDenormalFloor = 1e-30;

}  // namespace

// Every coefficient is divided by a0 here, so the filter loop needs no a0 term.
Biquad k_shelf(std::uint32_t rate) {
  const double fs = static_cast<double>(rate);
  const double k = std::tan(5284.078578647628 / fs);
  const double q = 0.7071752369554196;
  const double vh = 1.5848647011308556;
  const double vb = 1.2587209302325617;
  const double a0 = 1.0 + k / q + k * k;
  Biquad c;
  c.b0 = (vh + vb * k / q + k * k) / a0;
  c.b1 = 2.0 * (k * k - vh) / a0;
  c.b2 = (vh - vb * k / q + k * k) / a0;
  c.a1 = 2.0 * (k * k - 1.0) / a0;
  c.a2 = (1.0 - k / q + k * k) / a0;
  return c;
}

// The numerator 1, -2, 1 sums to zero, so a constant offset in the input settles to no output.
Biquad k_highpass(std::uint32_t rate) {
  const double fs = static_cast<double>(rate);
  const double k = std::tan(119.8061151453059 / fs);
  const double q = 0.5003270373238773;
  const double a0 = 1.0 + k / q + k * k;
  Biquad c;
  c.b0 = 1.0;
  c.b1 = -2.0;
  c.b2 = 1.0;
  c.a1 = 2.0 * (k * k - 1.0) / a0;
  c.a2 = (1.0 - k / q + k * k) / a0;
  return c;
}

// 11,025 Hz gives 1102.5, rounded to 1103. The minimum of 1 keeps `room - 1` in `feed_each` from
// wrapping and the division in `close_block` from meeting a zero count.
std::uint32_t block_len_for(std::uint32_t rate) {
  const double len = std::round(static_cast<double>(rate) * 0.1);
  return len < 1.0 ? 1u : static_cast<std::uint32_t>(len);
}

// A mean square of 1.0 gives -0.691; zero would give minus infinity, so callers test for a
// positive value first.
double lufs_of(double mean_square) { return 10.0 * std::log10(mean_square) - 0.691; }

// ---------------------------------------------------------------------------
// LoudnessMeter

LoudnessMeter::LoudnessMeter(std::uint32_t rate)
    : shelf_(k_shelf(rate)), highpass_(k_highpass(rate)), block_len_(block_len_for(rate)) {}

std::size_t LoudnessMeter::feed(const float* samples, std::size_t count) {
  return feed_each(samples, count, [](std::size_t) {}, [] {});
}

// The sum holds the squares of both channels but is divided by frames, so a slot is the left and
// right mean squares added together.
void LoudnessMeter::close_block() {
  ring_[ring_pos_] = block_sum_ / static_cast<double>(block_count_);
  ring_pos_ = (ring_pos_ + 1) % kSlots;
  ring_filled_ = std::min(ring_filled_ + 1, kSlots);
  block_sum_ = 0.0;
  block_count_ = 0;
  for (double& s : state_) {
    if (std::fabs(s) < kDenormalFloor) s = 0.0;
  }
}

// `ring_pos_` is the next slot to write. Adding kSlots first keeps the unsigned subtraction from
// wrapping: position 2 with `back` 3 gives slot 28. Slots not yet written read as 0.
double LoudnessMeter::block_back(std::size_t back) const {
  return ring_[(ring_pos_ + kSlots - 1 - (back % kSlots)) % kSlots];
}

double LoudnessMeter::last_block() const { return block_back(0); }

double LoudnessMeter::mean_of_last_four() const {
  return (block_back(0) + block_back(1) + block_back(2) + block_back(3)) / 4.0;
}

std::optional<float> LoudnessMeter::readout() const {
  if (ring_filled_ < kSlots) return std::nullopt;
  double sum = 0.0;
  for (double v : ring_) sum += v;
  const double mean = sum / static_cast<double>(kSlots);
  // The negated comparison turns away NaN as well as zero.
  if (!(mean > 0.0)) return std::nullopt;
  const double l = lufs_of(mean);
  // Tested before rounding, so -70.04 yields none rather than -70.0.
  if (!(l >= -70.0)) return std::nullopt;
  return static_cast<float>(std::round(10.0 * l) / 10.0);
}

std::optional<double> LoudnessMeter::momentary() const {
  if (ring_filled_ < 4) return std::nullopt;
  const double p = mean_of_last_four();
  if (!(p > 0.0)) return std::nullopt;
  return lufs_of(p);
}

// ---------------------------------------------------------------------------
// Leveller

LevellerSettings validate_settings(float target_lufs, float max_gain_db) {
  // An infinite setting takes the default instead of the nearest limit: a target of plus infinity
  // becomes -16, not -9.
  double target = std::isfinite(target_lufs) ? static_cast<double>(target_lufs) : -16.0;
  double max_gain = std::isfinite(max_gain_db) ? static_cast<double>(max_gain_db) : 12.0;
  return {std::clamp(target, -24.0, -9.0), std::clamp(max_gain, 0.0, 12.0)};
}

// The first coefficient is applied per frame (50 ms time constant), the other two per 100 ms
// block: 15 blocks, or 1.5 s, to fall and 40 blocks, or 4 s, to rise.
Leveller::Leveller(std::uint32_t rate, bool enabled, float target_lufs, float max_gain_db)
    : meter_(rate),
      sample_coef_(1.0 - std::exp(-1.0 / (0.05 * static_cast<double>(rate)))),
      fall_coef_(1.0 - std::exp(-1.0 / 15.0)),
      rise_coef_(1.0 - std::exp(-1.0 / 40.0)),
      enabled_(enabled) {
  const LevellerSettings s = validate_settings(target_lufs, max_gain_db);
  target_lufs_ = s.target_lufs;
  max_gain_db_ = s.max_gain_db;
}

// `gain_` is left alone on a switch, so the applied gain glides to 1.0 instead of jumping. The
// reference and history also survive.
void Leveller::configure(float target_lufs, float max_gain_db, bool enabled) {
  const LevellerSettings s = validate_settings(target_lufs, max_gain_db);
  target_lufs_ = s.target_lufs;
  max_gain_db_ = s.max_gain_db;
  if (enabled != enabled_) {
    enabled_ = enabled;
    gain_db_ = 0.0;
    gain_target_ = 1.0;
  }
}

// With the defaults this is -16 - 12 - 10 = -38 LUFS.
double Leveller::absolute_gate() const { return std::max(target_lufs_ - max_gain_db_ - 10.0, -50.0); }

std::size_t Leveller::accepted_count() const {
  return static_cast<std::size_t>(std::count(history_ok_.begin(), history_ok_.end(), true));
}

bool Leveller::last_accepted() const {
  if (blocks_decided_ == 0) return false;
  return history_ok_[(history_pos_ + kHistory - 1) % kHistory];
}

void Leveller::process(float* samples, std::size_t count) {
  if (count < 2) return;
  // Per frame: feed the meter, decide when that closed a block, then apply the
  // smoothed gain. The smoothing step is run for every frame: once the gain
  // has reached its target it leaves it unchanged, and a gain of exactly 1.0
  // leaves the samples untouched, so no frame needs a test of its own.
  const double coef = sample_coef_;
  double gain = gain_;
  double target = gain_target_;
  meter_.feed_each(
      samples, count,
      [&](std::size_t i) {
        gain = gain + (target - gain) * coef;
        // Snapping ends the exponential approach exactly on the target.
        gain = std::fabs(gain - target) < 1e-6 ? target : gain;
        const float g = static_cast<float>(gain);
        samples[2 * i] *= g;
        samples[2 * i + 1] *= g;
      },
      [&] {
        decide();
        // The local copy must be refreshed here, or the rest of the buffer would keep chasing the
        // old target.
        target = gain_target_;
      });
  gain_ = gain;
}

void Leveller::decide() {
  const double x = meter_.last_block();
  const double z = absolute_gate();

  bool accepted = false;
  if (meter_.ring_filled() >= 4) {
    const double p = meter_.mean_of_last_four();
    if (p > 0.0) {
      const double m = lufs_of(p);
      // Both the 400 ms mean and the block itself must pass both gates. With a reference of -16
      // and an absolute gate of -38, a block at -37 fails, because the relative gate is -36.
      if (m >= z && x > 0.0 && (!reference_ || m >= *reference_ - 20.0)) {
        const double b = lufs_of(x);
        accepted = b >= z && (!reference_ || b >= *reference_ - 20.0);
      }
    }
  }

  // Rejected blocks take a slot too, so accepted ones age out after 30 decisions.
  history_x_[history_pos_] = x;
  history_ok_[history_pos_] = accepted;
  history_pos_ = (history_pos_ + 1) % kHistory;
  ++blocks_decided_;

  std::size_t n = 0;
  double sum = 0.0;
  for (std::size_t i = 0; i < kHistory; ++i) {
    if (history_ok_[i]) {
      ++n;
      sum += history_x_[i];
    }
  }

  if (n < 10) {
    // Too little programme above the gates: hold the gain and let the
    // reference sink, so that a level that dropped for good is accepted again.
    if (reference_) {
      // This sinks 0.5 dB per second. With the absolute gate at -38, the reference is dropped once
      // it would reach -18, leaving only the absolute gate.
      const double lowered = *reference_ - 0.05;
      if (lowered - 20.0 > z) reference_ = lowered;
      else reference_.reset();
    }
    return;
  }

  const double mean = sum / static_cast<double>(n);
  const double g = mean > 0.0 ? lufs_of(mean) : -std::numeric_limits<double>::infinity();
  reference_ = g;
  // The reference is updated even while disabled, so switching on starts from a current
  // measurement.
  if (!enabled_) return;
  // For a target of -16 and a reference of -22, 6 dB is wanted; from 0 dB the first block moves
  // about 0.15 dB.
  const double desired = std::min(max_gain_db_, std::max(-15.0, target_lufs_ - g));
  gain_db_ += (desired - gain_db_) * (gain_db_ > desired ? fall_coef_ : rise_coef_);
  gain_target_ = std::pow(10.0, gain_db_ / 20.0);
}

}  // namespace kestrun_broadcaster_core::dsp::loudness
