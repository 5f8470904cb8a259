#include "dsp/limiter.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace kestrun_broadcaster_core::dsp::limiter {

namespace {

// x, or 0 for a NaN; a mask on the bits, which compilers keep branch-free
// where they turn the plain select into a jump.
inline float nan_to_zero(float x) {
  const std::uint32_t keep = 0u - static_cast<std::uint32_t>(x == x);
  return std::bit_cast<float>(std::bit_cast<std::uint32_t>(x) & keep);
}

}  // namespace

std::uint32_t lookahead_for(std::uint32_t rate) {
  const float l = std::round(static_cast<float>(rate) * 0.005f);
  return l < 1.0f ? 1u : static_cast<std::uint32_t>(l);
}

Limiter::Limiter(std::uint32_t rate) : lookahead_(lookahead_for(rate)) {
  const std::uint32_t l = lookahead_;
  delay_ = std::make_unique<float[]>(2 * static_cast<std::size_t>(l));  // zeros
  box_ = std::make_unique<float[]>(l);
  std::fill_n(box_.get(), l, 1.0f);
  // The queue never holds more than L + 1 entries; a power-of-two ring lets
  // positions wrap with a mask.
  const std::uint64_t capacity = std::bit_ceil(static_cast<std::uint64_t>(l) + 2);
  window_ = std::make_unique<Candidate[]>(capacity);
  window_mask_ = capacity - 1;
  box_sum_ = static_cast<double>(l);
  release_ = std::exp(-1.0f / (0.1f * static_cast<float>(rate)));
}

float Limiter::take_min_gain() {
  const float g = min_gain_;
  min_gain_ = current_gain_;
  return g;
}

void Limiter::process(float* samples, std::size_t count) {
  std::size_t frames = count / 2;
  while (frames > 0) {
    // Split the run where the box sum is due for recomputation, so the
    // per-frame loop never tests for it.
    const std::size_t until_resum = kResumEvery - since_resum_;
    const std::size_t n = std::min(frames, until_resum);
    run(samples, n);
    samples += 2 * n;
    frames -= n;
  }
}

void Limiter::run(float* samples, std::size_t frames) {
  const std::uint32_t l = lookahead_;
  const double l_d = static_cast<double>(l);
  const float ceiling = ceiling_;
  const float release = release_;
  const std::uint64_t mask = window_mask_;
  Candidate* const window = window_.get();
  float* const delay = delay_.get();
  float* const box = box_.get();

  std::uint64_t head = win_head_;
  std::uint64_t tail = win_tail_;
  std::uint64_t index = frame_index_;
  std::uint32_t delay_pos = delay_pos_;
  std::uint32_t box_pos = box_pos_;
  double box_sum = box_sum_;
  float envelope = envelope_;
  float gain = current_gain_;
  float min_gain = min_gain_;

  // Only the last frame of a run can complete the recomputation period.
  const bool resum_at_end = since_resum_ + frames == kResumEvery;

  // One frame; the recomputation of the box sum is compiled in only for the
  // frame that completes its period.
  auto step = [&]<bool kResum>(float* const frame) {
    // A NaN sample loses against the other channel: it counts as 0 here (a
    // frame of two NaNs then needs no reduction, as a NaN peak would not).
    // Masks rather than a test, so the loop carries no branch for a case the
    // engine never feeds it (its input is cleaned before the chain).
    const float al = nan_to_zero(std::fabs(frame[0]));
    const float ar = nan_to_zero(std::fabs(frame[1]));
    const float peak = al > ar ? al : ar;
    const float need = peak > ceiling ? ceiling / peak : 1.0f;

    // Window minimum over this frame and the L before it; gains increase
    // from front to back.
    while (tail != head && window[(tail - 1) & mask].gain >= need) --tail;
    window[tail & mask] = Candidate{index, need};
    ++tail;
    while (window[head & mask].index + l < index) ++head;
    const float m = window[head & mask].gain;

    envelope = m < envelope ? m : m + (envelope - m) * release;

    const float old = box[box_pos];
    box[box_pos] = envelope;
    box_pos = box_pos + 1 == l ? 0 : box_pos + 1;
    box_sum += static_cast<double>(envelope) - static_cast<double>(old);
    if constexpr (kResum) {
      box_sum = 0.0;
      for (std::uint32_t k = 0; k < l; ++k) box_sum += static_cast<double>(box[k]);
    }

    gain = static_cast<float>(std::min(box_sum / l_d, 1.0));

    float* const slot = delay + 2 * static_cast<std::size_t>(delay_pos);
    const float dl = slot[0];
    const float dr = slot[1];
    slot[0] = frame[0];
    slot[1] = frame[1];
    delay_pos = delay_pos + 1 == l ? 0 : delay_pos + 1;

    frame[0] = std::clamp(dl * gain, -ceiling, ceiling);
    frame[1] = std::clamp(dr * gain, -ceiling, ceiling);

    min_gain = std::min(min_gain, gain);
    ++index;
  };

  const std::size_t plain = resum_at_end ? frames - 1 : frames;
  for (std::size_t i = 0; i < plain; ++i) step.template operator()<false>(samples + 2 * i);
  if (resum_at_end) step.template operator()<true>(samples + 2 * plain);

  win_head_ = head;
  win_tail_ = tail;
  frame_index_ = index;
  delay_pos_ = delay_pos;
  box_pos_ = box_pos;
  box_sum_ = box_sum;
  envelope_ = envelope;
  current_gain_ = gain;
  min_gain_ = min_gain;
  since_resum_ = resum_at_end ? 0 : since_resum_ + static_cast<std::uint32_t>(frames);
}

}  // namespace kestrun_broadcaster_core::dsp::limiter
