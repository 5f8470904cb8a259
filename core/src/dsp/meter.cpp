/*
 * Turns blocks of interleaved stereo output into level figures in dB. Feeding makes one pass over
 * a block, shared with the loudness filters, then folds the block's totals into a short and a long
 * window. Taking a window reads it and clears that one alone, so the two run at independent paces
 * over the same audio.
 */
#include "dsp/meter.hpp"

#include <algorithm>
#include <cmath>

namespace kestrun_broadcaster_core::dsp::meter {

namespace {

float db_or_floor(double value) {
  // Written as a negation so that NaN also lands on the floor; 1e-6 is exactly -120 dB.
  if (!(value > 1e-6)) return -120.0f;
  return static_cast<float>(std::max(20.0 * std::log10(value), -120.0));
}

float round_tenth(float v) {
  float r = std::round(10.0f * v) / 10.0f;
  if (r == 0.0f) r = 0.0f;  // no negative zero in the figures
  return r;
}

}  // namespace

float reduction_db(float min_gain) {
  // Keeps zero and negative gains away from the logarithm. A gain of 0.5 gives about 6.02 dB, and
  // a gain above 1 gives 0.
  if (min_gain <= 1e-6f) return 120.0f;
  return std::max(0.0f, 0.0f - std::max(20.0f * std::log10(min_gain), -120.0f));
}

// At 48000 Hz the short window is due after 2400 frames.
Meter::Meter(std::uint32_t rate) : loudness_(rate), short_len_(rate / 20) {}

void Meter::feed(const float* samples, std::size_t count, float reduction, float agc_db) {
  agc_db_ = agc_db;

  // The loudness filters and the window sums in one pass over the block.
  const std::size_t frames = count / 2;
  double sum_l = 0.0;
  double sum_r = 0.0;
  float peak_l = 0.0f;
  float peak_r = 0.0f;
  loudness_.feed_each(
      samples, count,
      [&](std::size_t i) {
        const float l = samples[2 * i];
        const float r = samples[2 * i + 1];
        sum_l += static_cast<double>(l) * static_cast<double>(l);
        sum_r += static_cast<double>(r) * static_cast<double>(r);
        const float al = std::fabs(l);
        const float ar = std::fabs(r);
        // A NaN compares false and leaves the peak alone.
        peak_l = al > peak_l ? al : peak_l;
        peak_r = ar > peak_r ? ar : peak_r;
      },
      [] {});

  for (Window* w : {&short_, &long_}) {
    w->frames += frames;
    w->sum[0] += sum_l;
    w->sum[1] += sum_r;
    if (peak_l > w->peak[0]) w->peak[0] = peak_l;
    if (peak_r > w->peak[1]) w->peak[1] = peak_r;
    if (reduction > w->reduction) w->reduction = reduction;
  }
}

api::Levels Meter::read(const Window& w) const {
  api::Levels r;
  // An empty window divides by 1 instead of 0, so its zero sums read as -120 dB.
  const double n = static_cast<double>(std::max<std::uint64_t>(w.frames, 1));
  for (std::size_t ch = 0; ch < 2; ++ch) {
    r.rms_db[ch] = db_or_floor(std::sqrt(w.sum[ch] / n));
    r.peak_db[ch] = db_or_floor(static_cast<double>(w.peak[ch]));
  }
  r.gain_reduction_db = round_tenth(w.reduction);
  r.loudness_lufs = loudness_.readout();
  r.agc_gain_db = round_tenth(agc_db_);
  return r;
}

api::Levels Meter::take_short() {
  api::Levels r = read(short_);
  short_ = Window{};
  return r;
}

api::Levels Meter::take_long() {
  api::Levels r = read(long_);
  long_ = Window{};
  return r;
}

}  // namespace kestrun_broadcaster_core::dsp::meter
