#pragma once
// Sample-rate conversion to the engine rate.
//
// `FftResampler` wraps libsoxr (a DFT-based converter) behind the small
// interface the processing loop relies on: a fixed number of input frames per
// call, an output bound known at creation, and failures reported as text.
// `StereoResampler` feeds it whole chunks of interleaved stereo audio.
//
// Functions marked [pass-safe] may run inside a pass of the processing loop
// (they never log, lock, block or allocate beyond buffers that only grow);
// those marked [not in a pass] must run outside one (see audio/chain.hpp).

#include "util/result.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun_broadcaster_core::dsp::resample {

// Conversion quality, cheapest first. `Broadcast` is the one the engine uses:
// 16-bit precision (aliasing and imaging at least ~96 dB down) with a flat
// passband up to 18 kHz at 44.1 kHz output and a wide transition band above
// it, since the MP3 encoder low-passes near 17 kHz at common bit rates anyway.
// The others are libsoxr's stock recipes, kept for measuring the choice.
enum class Quality { Low, Medium, Broadcast, High, VeryHigh };

inline constexpr Quality kEngineQuality = Quality::Broadcast;

// [pass-safe]
std::string_view quality_name(Quality q);
// [not in a pass]
std::optional<Quality> parse_quality(std::string_view name);

// Frames handed to the converter per call.
inline constexpr std::size_t kChunkFrames = 1024;

class FftResampler {
public:
  // [not in a pass] Converts `channels` interleaved channels from `in_rate`
  // to `out_rate`, always taking exactly `chunk_frames` input frames per call.
  static util::Result<FftResampler, std::string> create(std::uint32_t in_rate, std::uint32_t out_rate,
                                                        std::size_t chunk_frames, unsigned channels,
                                                        Quality quality = kEngineQuality);

  FftResampler(FftResampler&&) noexcept = default;
  FftResampler& operator=(FftResampler&&) noexcept = default;
  ~FftResampler();

  // [pass-safe] Input frames needed per call.
  std::size_t input_frames() const { return chunk_; }
  // [pass-safe] No call produces more output frames than this.
  std::size_t max_output_frames() const { return max_out_; }

  // [pass-safe] Converts exactly `input_frames()` interleaved frames from `in`
  // into `out` (room for `max_output_frames()` frames) and returns the frames
  // written, or the converter's error text (a static string).
  util::Result<std::size_t, const char*> process(const float* in, float* out);

private:
  struct Handle;
  struct HandleDeleter {
    void operator()(Handle* h) const;
  };

  FftResampler() = default;

  std::unique_ptr<Handle, HandleDeleter> soxr_;
  std::size_t chunk_ = 0;
  std::size_t max_out_ = 0;
};

// Chunks a call failed to convert (and dropped), with the text of the last
// failure (a static string; none when nothing failed).
struct ConvertFailures {
  std::uint32_t count = 0;
  const char* last = nullptr;
};

class StereoResampler {
public:
  // [not in a pass] No converter when the rates are equal: audio then passes
  // unchanged.
  static util::Result<StereoResampler, std::string> create(std::uint32_t in_rate, std::uint32_t out_rate,
                                                           Quality quality = kEngineQuality);

  // [pass-safe]
  bool converts() const { return fft_.has_value(); }
  // [pass-safe]
  const std::optional<FftResampler>& fft() const { return fft_; }
  // [pass-safe] Interleaved stereo samples waiting for a whole chunk.
  std::size_t pending_samples() const { return pending_.size(); }

  // [pass-safe] Converts interleaved stereo `in` and appends the result to
  // `block`. Whole chunks are converted as soon as they are complete; the
  // remainder waits. A chunk the converter fails on is dropped and counted in
  // the answer, which the caller reports once the pass is over.
  ConvertFailures process(std::span<const float> in, std::vector<float>& block);

private:
  StereoResampler() = default;
  void convert(const float* chunk, std::vector<float>& block, ConvertFailures& failures);

  std::vector<float> pending_;
  std::vector<float> out_;
  std::optional<FftResampler> fft_;
};

}  // namespace kestrun_broadcaster_core::dsp::resample
