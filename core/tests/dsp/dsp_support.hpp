#pragma once
// Signals and references for the DSP tests: sines, pink and music-like noise,
// the libebur128 reference meter and an MP3 decode through the mpg123 tool.

#include "dsp/limiter.hpp"

#include <ebur128.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kb_dsp_test {

// Interleaved stereo sine, both channels alike, with the given peak in dBFS.
std::vector<float> sine(std::uint32_t rate, double freq_hz, double peak_dbfs, double seconds);

// Interleaved stereo pink noise (independent channels) scaled so that each
// channel's RMS is `rms_dbfs`; deterministic for a seed.
std::vector<float> pink_noise(std::uint32_t rate, double rms_dbfs, double seconds, std::uint32_t seed = 1);

// Pink noise shaped like music: a 2 Hz beat envelope and a loud transient
// every 0.3 s; peaks well above the RMS given.
std::vector<float> music_like(std::uint32_t rate, double rms_dbfs, double seconds, std::uint32_t seed = 7);

// Channel `ch` (0 or 1) of interleaved stereo.
std::vector<float> channel(std::span<const float> stereo, std::size_t ch);

// Frequency of a steady tone from interpolated upward zero crossings.
double tone_frequency(std::span<const float> mono, std::uint32_t rate);
// RMS in dBFS.
double rms_dbfs(std::span<const float> mono);

// The reference meter, stereo, with momentary and short-term windows and the
// gated integrated loudness of everything added.
class Ebur128 {
public:
  explicit Ebur128(std::uint32_t rate);
  void add(std::span<const float> stereo);
  double momentary() const;
  double shortterm() const;
  double integrated() const;

private:
  struct Free {
    void operator()(ebur128_state* st) const { ebur128_destroy(&st); }
  };
  std::unique_ptr<ebur128_state, Free> st_;
};

// Decodes MP3 bytes with the mpg123 command to interleaved 32-bit float. The
// tool missing or failing is an error in `error` (the test then fails).
struct Decoded {
  std::vector<float> samples;  // interleaved, as decoded
  std::string error;
};
Decoded decode_mp3(std::span<const std::uint8_t> mp3);

}  // namespace kb_dsp_test

namespace kestrun_broadcaster_core::dsp::limiter {

// The limiter's internal state, for the tests alone (a friend of `Limiter`).
struct LimiterTestAccess {
  // The gain applied to the frame output last.
  static float current_gain(const Limiter& l) { return l.current_gain_; }
  // The release coefficient per frame.
  static float release(const Limiter& l) { return l.release_; }
  // The running sum of the box slots, and their plain sum in slot order.
  static double box_sum(const Limiter& l) { return l.box_sum_; }
  static double box_exact_sum(const Limiter& l) {
    double sum = 0.0;
    for (std::uint32_t i = 0; i < l.lookahead_; ++i) sum += static_cast<double>(l.box_[i]);
    return sum;
  }
  // Frames since the box sum was last recomputed from its slots.
  static std::uint32_t since_resum(const Limiter& l) { return l.since_resum_; }
  // Entries in the window-minimum queue (at most lookahead + 1).
  static std::size_t window_size(const Limiter& l) { return static_cast<std::size_t>(l.win_tail_ - l.win_head_); }
};

}  // namespace kestrun_broadcaster_core::dsp::limiter
