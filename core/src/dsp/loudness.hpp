#pragma once
// Loudness measurement (K-weighting, 100 ms blocks) and the gated feed-forward
// leveller that keeps the station near its loudness target.
//
// Samples are interleaved stereo 32-bit floats; every loudness figure is kept
// in 64-bit. Nothing here allocates, locks or calls the system: both objects
// are fixed-size and live on the processing thread.
//
// [pass-safe] marks what may run inside a pass of the processing loop, [not in
// a pass] what must not (see audio/chain.hpp).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kestrun_broadcaster_core::dsp::loudness {

// Biquad coefficients b0, b1, b2, a1, a2 (a0 normalised away).
struct Biquad {
  double b0 = 0.0;
  double b1 = 0.0;
  double b2 = 0.0;
  double a1 = 0.0;
  double a2 = 0.0;
};

// [pass-safe] K-weighting filters for a sample rate: the high shelf, then the high pass.
Biquad k_shelf(std::uint32_t rate);
// [pass-safe]
Biquad k_highpass(std::uint32_t rate);
// [pass-safe] Frames per 100 ms block: round(rate x 0.1), at least 1.
std::uint32_t block_len_for(std::uint32_t rate);

// [pass-safe] Loudness of a mean square: 10 log10(ms) - 0.691.
double lufs_of(double mean_square);

class LoudnessMeter {
public:
  static constexpr std::size_t kSlots = 30;  // 3 s of 100 ms blocks

  // [pass-safe]
  explicit LoudnessMeter(std::uint32_t rate);

  // [pass-safe] Feeds `count` samples (rounded down to whole frames). Returns how many
  // blocks this call closed.
  std::size_t feed(const float* samples, std::size_t count);

  // [pass-safe] Feeds like `feed`, and in the same pass calls `on_frame(i)` once frame i
  // has been filtered, and `on_block()` when a block closes, before the
  // `on_frame` of the frame that closed it. Running the caller's per-frame
  // work inside the filter loop lets both recurrences overlap.
  template <typename OnFrame, typename OnBlock>
  std::size_t feed_each(const float* samples, std::size_t count, OnFrame&& on_frame, OnBlock&& on_block);

  // [pass-safe] Short-term loudness (last 30 blocks) in LUFS, rounded to 0.1; none in the
  // first 3 s, in digital silence and below -70 LUFS.
  std::optional<float> readout() const;

  // [pass-safe] Momentary loudness (last 4 closed blocks, 400 ms) in LUFS, unrounded;
  // none before 4 blocks or when their mean square is not above 0.
  std::optional<double> momentary() const;

  // [pass-safe] The mean square of the block closed last (0 before the first block).
  double last_block() const;
  // [pass-safe] The mean square of the closed block `back` blocks before the last one.
  double block_back(std::size_t back) const;
  // [pass-safe] Mean square of the last closed block and the three before it, / 4.
  double mean_of_last_four() const;

  // [pass-safe]
  std::uint32_t block_count() const { return block_count_; }
  // [pass-safe]
  std::size_t ring_filled() const { return ring_filled_; }
  // [pass-safe]
  const std::array<double, 8>& state() const { return state_; }

private:
  // Runs the filters over frames [first, first + n), which do not complete
  // the open block, calling `on_frame` after each.
  template <typename OnFrame>
  void run(const float* samples, std::size_t first, std::size_t n, OnFrame& on_frame);
  void close_block();

  // Per channel: shelf s1, shelf s2, high-pass s1, high-pass s2; left first.
  std::array<double, 8> state_{};
  std::array<double, kSlots> ring_{};
  Biquad shelf_;
  Biquad highpass_;
  double block_sum_ = 0.0;
  std::size_t ring_pos_ = 0;
  std::size_t ring_filled_ = 0;
  std::uint32_t block_len_ = 1;
  std::uint32_t block_count_ = 0;
};

template <typename OnFrame>
void LoudnessMeter::run(const float* samples, std::size_t first, std::size_t n, OnFrame& on_frame) {
  // Transposed direct form II: y = b0 x + s1; s1 = b1 x - a1 y + s2;
  // s2 = b2 x - a2 y. Left and right are the two lanes of one vector, so each
  // step is one instruction for both channels with the same arithmetic per
  // channel; the states live in registers for the whole run.
  using v2d = double __attribute__((vector_size(16)));
  const Biquad sh = shelf_;
  const Biquad hp = highpass_;
  const v2d sb0 = {sh.b0, sh.b0}, sb1 = {sh.b1, sh.b1}, sb2 = {sh.b2, sh.b2};
  const v2d sa1 = {sh.a1, sh.a1}, sa2 = {sh.a2, sh.a2};
  const v2d hb0 = {hp.b0, hp.b0}, hb1 = {hp.b1, hp.b1}, hb2 = {hp.b2, hp.b2};
  const v2d ha1 = {hp.a1, hp.a1}, ha2 = {hp.a2, hp.a2};
  v2d s1 = {state_[0], state_[4]}, s2 = {state_[1], state_[5]};
  v2d h1 = {state_[2], state_[6]}, h2 = {state_[3], state_[7]};
  double sum = block_sum_;
  for (std::size_t i = first; i < first + n; ++i) {
    const v2d x = {samples[2 * i], samples[2 * i + 1]};
    const v2d y = sb0 * x + s1;
    s1 = sb1 * x - sa1 * y + s2;
    s2 = sb2 * x - sa2 * y;
    const v2d z = hb0 * y + h1;
    h1 = hb1 * y - ha1 * z + h2;
    h2 = hb2 * y - ha2 * z;
    const v2d zz = z * z;
    sum += zz[0] + zz[1];
    on_frame(i);
  }
  state_ = {s1[0], s2[0], h1[0], h2[0], s1[1], s2[1], h1[1], h2[1]};
  block_sum_ = sum;
  block_count_ += static_cast<std::uint32_t>(n);
}

template <typename OnFrame, typename OnBlock>
std::size_t LoudnessMeter::feed_each(const float* samples, std::size_t count, OnFrame&& on_frame,
                                     OnBlock&& on_block) {
  std::size_t frames = count / 2;
  std::size_t done = 0;
  std::size_t closed = 0;
  // Split the run at block ends so the filter loop itself has no branch.
  while (frames > 0) {
    const std::size_t room = block_len_ - block_count_;
    if (frames < room) {
      run(samples, done, frames, on_frame);
      break;
    }
    run(samples, done, room - 1, on_frame);
    auto none = [](std::size_t) {};
    run(samples, done + room - 1, 1, none);
    close_block();
    ++closed;
    on_block();
    on_frame(done + room - 1);
    done += room;
    frames -= room;
  }
  return closed;
}

// The leveller's settings after validation: non-finite values take their
// defaults (-16 LUFS, 12 dB), then the target is kept to -24..-9 LUFS and the
// maximum gain to 0..12 dB.
struct LevellerSettings {
  double target_lufs = -16.0;
  double max_gain_db = 12.0;
};
// [pass-safe]
LevellerSettings validate_settings(float target_lufs, float max_gain_db);

class Leveller {
public:
  static constexpr std::size_t kHistory = 30;

  // [pass-safe]
  Leveller(std::uint32_t rate, bool enabled, float target_lufs, float max_gain_db);

  // [pass-safe] Levels `count` samples (rounded down to whole frames) in place; fewer than
  // 2 samples do nothing.
  void process(float* samples, std::size_t count);

  // [pass-safe] New settings from the processing loop: validated like the constructor's;
  // switching on or off restarts the per-block gain from 0 dB.
  void configure(float target_lufs, float max_gain_db, bool enabled);

  // [pass-safe]
  double target_lufs() const { return target_lufs_; }
  // [pass-safe]
  double max_gain_db() const { return max_gain_db_; }
  // [pass-safe] The absolute gate in LUFS: max(target - max gain - 10, -50).
  double absolute_gate() const;
  // [pass-safe]
  std::optional<double> reference() const { return reference_; }
  // [pass-safe]
  double gain_db() const { return gain_db_; }
  // [pass-safe]
  double gain_target() const { return gain_target_; }
  // [pass-safe] The gain applied to the samples (linear); reported in dB as the AGC gain.
  double gain() const { return gain_; }
  // [pass-safe] Accepted blocks among the last 30 decisions.
  std::size_t accepted_count() const;
  // [pass-safe] Whether the most recent block passed the gates (false before any block).
  bool last_accepted() const;
  // [pass-safe]
  const LoudnessMeter& meter() const { return meter_; }

private:
  void decide();

  std::optional<double> reference_;
  std::array<double, kHistory> history_x_{};
  std::array<bool, kHistory> history_ok_{};
  double target_lufs_ = -16.0;
  double max_gain_db_ = 12.0;
  LoudnessMeter meter_;
  std::size_t history_pos_ = 0;
  double gain_db_ = 0.0;
  double gain_target_ = 1.0;
  double gain_ = 1.0;
  double sample_coef_ = 0.0;
  double fall_coef_ = 0.0;
  double rise_coef_ = 0.0;
  bool enabled_ = false;
  std::uint64_t blocks_decided_ = 0;
};

}  // namespace kestrun_broadcaster_core::dsp::loudness
