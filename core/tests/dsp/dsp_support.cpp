/*
 * Generates the test signals and measures the results for the DSP tests. The noise generators work
 * on separate double channels, scale them to the wanted RMS at the end and only then interleave
 * them as float. Measuring goes either through small helpers for level and tone frequency, through
 * libebur128, or through an external mpg123 process that exchanges temporary files with the test.
 * Failures of the meter's setup or feeding throw, while a failed decode is reported in the
 * returned struct.
 */
#include "dsp/dsp_support.hpp"

#include "support/test_support.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numbers>
#include <random>
#include <stdexcept>
#include <sys/wait.h>

namespace kb_dsp_test {

std::vector<float> sine(std::uint32_t rate, double freq_hz, double peak_dbfs, double seconds) {
  const std::size_t frames = static_cast<std::size_t>(std::llround(seconds * rate));
  const double amp = std::pow(10.0, peak_dbfs / 20.0);
  std::vector<float> out(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const float v = static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * freq_hz * static_cast<double>(i) / rate));
    out[2 * i] = v;
    out[2 * i + 1] = v;
  }
  return out;
}

namespace {

// Paul Kellet's pink filter over white noise.
struct Pink {
  // Each channel needs its own instance, as these values are the filter's memory from one sample
  // to the next.
  double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
  double next(double white) {
    b0 = 0.99886 * b0 + white * 0.0555179;
    b1 = 0.99332 * b1 + white * 0.0750759;
    b2 = 0.96900 * b2 + white * 0.1538520;
    b3 = 0.86650 * b3 + white * 0.3104856;
    b4 = 0.55000 * b4 + white * 0.5329522;
    b5 = -0.7616 * b5 - white * 0.0168980;
    const double out = b0 + b1 + b2 + b3 + b4 + b5 + b6 + white * 0.5362;
    // Set after `out` is formed, so b6 contributes the previous white sample; moving this line up
    // would change the filter.
    b6 = white * 0.115926;
    return out;
  }
};

// Scales each channel on its own, so both reach the target even if their raw levels differ. For
// -20 dBFS the wanted RMS is 0.1; a channel measuring 0.5 is multiplied by 0.2. Both channels must
// hold some signal, since the gain divides by their RMS.
void scale_to_rms(std::vector<double>& l, std::vector<double>& r, double rms_dbfs_target) {
  double sl = 0, sr = 0;
  for (double v : l) sl += v * v;
  for (double v : r) sr += v * v;
  const double want = std::pow(10.0, rms_dbfs_target / 20.0);
  const double gl = want / std::sqrt(sl / static_cast<double>(l.size()));
  const double gr = want / std::sqrt(sr / static_cast<double>(r.size()));
  for (double& v : l) v *= gl;
  for (double& v : r) v *= gr;
}

std::vector<float> interleave(const std::vector<double>& l, const std::vector<double>& r) {
  std::vector<float> out(2 * l.size());
  for (std::size_t i = 0; i < l.size(); ++i) {
    out[2 * i] = static_cast<float>(l[i]);
    out[2 * i + 1] = static_cast<float>(r[i]);
  }
  return out;
}

}  // namespace

std::vector<float> pink_noise(std::uint32_t rate, double rms, double seconds, std::uint32_t seed) {
  const std::size_t frames = static_cast<std::size_t>(std::llround(seconds * rate));
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> white(-1.0, 1.0);
  Pink pl, pr;
  std::vector<double> l(frames), r(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    // Left and right take alternate draws from one generator, which keeps the channels independent
    // and the result tied to the seed.
    l[i] = pl.next(white(gen));
    r[i] = pr.next(white(gen));
  }
  scale_to_rms(l, r, rms);
  return interleave(l, r);
}

std::vector<float> music_like(std::uint32_t rate, double rms, double seconds, std::uint32_t seed) {
  const std::size_t frames = static_cast<std::size_t>(std::llround(seconds * rate));
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> white(-1.0, 1.0);
  Pink pl, pr;
  std::vector<double> l(frames), r(frames);
  const std::size_t hit_every = static_cast<std::size_t>(0.3 * rate);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    // The envelope swings between 0.1 and 1.0 twice a second.
    const double beat = 0.55 + 0.45 * std::sin(2.0 * std::numbers::pi * 2.0 * t);
    double hit = 0.0;
    const std::size_t since = i % hit_every;
    // A hit lasts 5 ms (240 frames at 48000 Hz), starting at 6.0 and decaying with a 1 ms time
    // constant, so it has faded to about 0.04 when it is cut off.
    if (since < rate / 200) hit = 6.0 * std::exp(-static_cast<double>(since) / (rate / 1000.0));
    // Drawn once and kept because the hit uses the same value in both channels: the transient is
    // common to both, while the noise beneath it stays independent.
    const double w = white(gen);
    l[i] = beat * pl.next(w) + hit * w;
    r[i] = beat * pr.next(white(gen)) + hit * w;
  }
  // Scaling comes last, so the requested RMS includes the beat and the hits.
  scale_to_rms(l, r, rms);
  return interleave(l, r);
}

std::vector<float> channel(std::span<const float> stereo, std::size_t ch) {
  std::vector<float> out(stereo.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = stereo[2 * i + ch];
  return out;
}

double tone_frequency(std::span<const float> x, std::uint32_t rate) {
  double first = -1, last = -1;
  std::size_t crossings = 0;
  for (std::size_t i = 1; i < x.size(); ++i) {
    if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
      // Linear interpolation between the two samples: from -0.2 to 0.6 the crossing lies -0.2 /
      // -0.8 = 0.25 of a sample after i - 1. The divisor cannot be zero, as the first sample is
      // negative and the second is not.
      const double at = static_cast<double>(i - 1) + x[i - 1] / static_cast<double>(x[i - 1] - x[i]);
      // The first crossing only marks the start, so `crossings` counts whole periods between
      // `first` and `last`.
      if (first < 0) first = at;
      else ++crossings;
      last = at;
    }
  }
  // With fewer than two crossings there is no full period to measure.
  if (crossings == 0) return 0.0;
  return static_cast<double>(crossings) * rate / (last - first);
}

double rms_dbfs(std::span<const float> x) {
  double s = 0;
  for (float v : x) s += static_cast<double>(v) * v;
  // The factor is 10 because `s` sums squares. A full-scale sine therefore reads about -3.01, and
  // digital silence gives minus infinity.
  return 10.0 * std::log10(s / static_cast<double>(x.size()));
}

// The short-term mode in libebur128 includes the momentary one, so momentary() needs no flag of
// its own.
Ebur128::Ebur128(std::uint32_t rate) : st_(ebur128_init(2, rate, EBUR128_MODE_S | EBUR128_MODE_I)) {
  if (!st_) throw std::runtime_error("ebur128_init failed");
}

void Ebur128::add(std::span<const float> stereo) {
  // The library counts frames, hence half the number of interleaved samples.
  if (ebur128_add_frames_float(st_.get(), stereo.data(), stereo.size() / 2) != EBUR128_SUCCESS) {
    throw std::runtime_error("ebur128_add_frames_float failed");
  }
}

double Ebur128::momentary() const {
  double v = 0;
  ebur128_loudness_momentary(st_.get(), &v);
  return v;
}

double Ebur128::shortterm() const {
  double v = 0;
  ebur128_loudness_shortterm(st_.get(), &v);
  return v;
}

double Ebur128::integrated() const {
  double v = 0;
  ebur128_loudness_global(st_.get(), &v);
  return v;
}

Decoded decode_mp3(std::span<const std::uint8_t> mp3) {
  Decoded d;
  kb_test::TempDir dir;
  const auto in = dir / "in.mp3";
  const auto out = dir / "out.f32";
  const auto err = dir / "err.txt";
  {
    // The inner scope closes and flushes the file before mpg123 opens it.
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char*>(mp3.data()), static_cast<std::streamsize>(mp3.size()));
  }
  const std::string cmd = "mpg123 -q -e f32 -O '" + out.string() + "' '" + in.string() + "' 2>'" + err.string() + "'";
  const int status = std::system(cmd.c_str());
  // Covers three cases: the shell could not be started, it ended by a signal, or it returned a
  // nonzero exit code. WEXITSTATUS has a meaning only after a normal exit, so the message shows -1
  // otherwise.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    d.error = "mpg123 failed (exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
              ", 127 = not installed): " + kb_test::read_file(err);
    return d;
  }
  const std::string raw = kb_test::read_file(out);
  // The division drops an incomplete float at the end, and the copy below uses the rounded size.
  d.samples.resize(raw.size() / sizeof(float));
  std::memcpy(d.samples.data(), raw.data(), d.samples.size() * sizeof(float));
  return d;
}

}  // namespace kb_dsp_test
