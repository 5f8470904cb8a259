#pragma once
// Output meters: sums of squares and peaks per channel, the largest gain
// reduction and the latest leveller gain, kept in a 50 ms window (for the live
// levels) and a one-second window (for the heartbeat statistics) at once, plus
// the short-term loudness of what is sent to the servers.
//
// [pass-safe] marks what may run inside a pass of the processing loop, [not in
// a pass] what must not (see audio/chain.hpp).

#include "api/status.hpp"
#include "dsp/loudness.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kestrun_broadcaster_core::dsp::meter {

// One window's accumulators.
struct Window {
  std::array<double, 2> sum{};   // sums of squared samples, left and right
  std::array<float, 2> peak{};   // largest absolute sample, left and right
  std::uint64_t frames = 0;
  float reduction = 0.0f;        // largest gain reduction in dB
};

// [pass-safe] Gain reduction in dB for the lowest limiter gain of a block: 120 when that
// gain is at most 1e-6, else -max(20 log10(gain), -120), never negative.
float reduction_db(float min_gain);

class Meter {
public:
  // [pass-safe]
  explicit Meter(std::uint32_t rate);

  // [pass-safe] Meters `count` samples (rounded down to whole frames) of limited output.
  // A NaN reduction changes neither window's reduction.
  void feed(const float* samples, std::size_t count, float reduction_db, float agc_db);

  // [pass-safe]
  const Window& short_window() const { return short_; }
  // [pass-safe]
  const Window& long_window() const { return long_; }
  // [pass-safe]
  float agc_db() const { return agc_db_; }
  // [pass-safe]
  const loudness::LoudnessMeter& loudness() const { return loudness_; }

  // [pass-safe] True once the 50 ms window holds rate/20 frames.
  bool short_due() const { return short_.frames >= short_len_; }

  // [pass-safe] Reads a window into levels and zeroes it (the leveller gain and the
  // loudness meter are never reset): rms and peak in dBFS with a -120 dB
  // floor, the largest gain reduction and the leveller gain rounded to 0.1 dB,
  // the output's short-term loudness.
  api::Levels take_short();
  // [pass-safe]
  api::Levels take_long();

private:
  api::Levels read(const Window& w) const;

  loudness::LoudnessMeter loudness_;
  Window short_;
  Window long_;
  float agc_db_ = 0.0f;
  std::uint64_t short_len_ = 1;
};

}  // namespace kestrun_broadcaster_core::dsp::meter
