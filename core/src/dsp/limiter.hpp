#pragma once
// Look-ahead brick-wall limiter: keeps every output sample within -1 dBFS.
//
// The audio is delayed by 5 ms; the gain each frame needs is reduced to the
// minimum over the look-ahead window (a monotonic queue), released with a
// 100 ms time constant and box-averaged over the window, so the gain is fully
// down when a peak leaves the delay line. A final clamp trims what the release
// leaves. All storage is fixed at creation: the per-frame path never allocates.
//
// [pass-safe] marks what may run inside a pass of the processing loop, [not in
// a pass] what must not (see audio/chain.hpp).

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kestrun_broadcaster_core::dsp::limiter {

// [pass-safe] Look-ahead length in frames for a rate: round(rate x 0.005) in 32-bit
// arithmetic, at least 1 (221 at 44,100 Hz, 240 at 48,000 Hz).
std::uint32_t lookahead_for(std::uint32_t rate);

class Limiter {
public:
  // -1 dBFS.
  static constexpr float kCeiling = 0.8912509f;
  // The running box sum is recomputed from its slots this often, so its
  // rounding errors never accumulate.
  static constexpr std::uint32_t kResumEvery = 65536;

  // [not in a pass]
  explicit Limiter(std::uint32_t rate);

  // [pass-safe] Limits `count` samples (rounded down to whole frames) in place; the output
  // is the input delayed by `lookahead()` frames.
  void process(float* samples, std::size_t count);

  // [pass-safe] The lowest gain applied since the last call; the next window starts from
  // the current gain (the gain-reduction meter's read).
  float take_min_gain();

  // [pass-safe]
  std::uint32_t lookahead() const { return lookahead_; }

private:
  // The tests' view of the internal state; defined by the tests alone.
  friend struct LimiterTestAccess;

  struct Candidate {
    std::uint64_t index;
    float gain;
  };

  // Runs n frames during which the box sum is not due for recomputation.
  void run(float* samples, std::size_t frames);

  std::unique_ptr<float[]> delay_;  // 2 L samples
  std::unique_ptr<Candidate[]> window_;  // ring of window_mask_ + 1 >= L + 2 entries
  std::unique_ptr<float[]> box_;  // L slots
  std::uint64_t win_head_ = 0;  // ever-increasing positions; index = pos & mask
  std::uint64_t win_tail_ = 0;
  std::uint64_t window_mask_ = 0;
  std::uint32_t lookahead_ = 1;
  std::uint32_t delay_pos_ = 0;
  std::uint64_t frame_index_ = 0;
  std::uint32_t box_pos_ = 0;
  double box_sum_ = 0.0;
  float ceiling_ = kCeiling;
  float release_ = 0.0f;
  float envelope_ = 1.0f;
  std::uint32_t since_resum_ = 0;
  float current_gain_ = 1.0f;
  float min_gain_ = 1.0f;
};

}  // namespace kestrun_broadcaster_core::dsp::limiter
