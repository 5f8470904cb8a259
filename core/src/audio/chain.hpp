#pragma once
// The signal chain of the processing thread as one object: stereo reduction,
// conversion to the engine rate, input gain, loudness leveller, limiter,
// meters and MP3 encoding, in that order. The engine, the tests and the
// pipeline benchmark all run this same code.
//
// A pass fills the block (`take_input` or `add_silence`), runs `process` on
// it, encodes it once per bit rate with `encode`, then `clear_block`. Nothing
// in a pass allocates once the buffers have reached their working size, except
// the MP3 frames themselves (one allocation each), and nothing locks.

#include "dsp/limiter.hpp"
#include "dsp/loudness.hpp"
#include "dsp/meter.hpp"
#include "dsp/resample.hpp"
#include "encoder/lame.hpp"
#include "encoder/mp3frame.hpp"
#include "util/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrun_broadcaster_core::audio {

struct ChainSettings {
  std::uint32_t rate = 44100;  // the engine rate
  float gain_db = 0.0f;        // input gain, clamped to -30..+20 dB
  bool loudness_enabled = true;
  float target_lufs = -16.0f;
  float max_gain_db = 12.0f;
  dsp::resample::Quality resampler_quality = dsp::resample::kEngineQuality;
};

// Linear gain for a gain in dB clamped to -30..+20 (32-bit arithmetic).
float gain_from_db(float gain_db);

class SignalChain {
public:
  // Room reserved for the sample buffers, so that ordinary passes never grow them.
  static constexpr std::size_t kBufferRoom = 96000;

  explicit SignalChain(const ChainSettings& settings);

  // Prepares the conversion for an input delivering `input_rate`. On failure
  // the current conversion stays and the text is "resampler {in}->{out}: {why}".
  util::Result<void, std::string> set_input_rate(std::uint32_t input_rate);

  // Reduces captured samples (interleaved, `channels` per frame; 0 counts as
  // 1) to stereo, converts them to the engine rate and appends them to the
  // block. Non-finite samples become 0.0 here, so one bad sample can neither
  // poison the loudness filters nor reach the encoder.
  void take_input(std::span<const float> raw, std::uint16_t channels);
  // Appends `frames` frames of digital silence.
  void add_silence(std::size_t frames);

  // Gain stage, leveller, limiter and meters over the block, in place.
  void process();
  // Encodes the block (when it holds a frame) and appends the MP3 frames it
  // completes to `out`.
  void encode(encoder::lame::Mp3Encoder& encoder, std::vector<encoder::mp3frame::Frame>& out) const;
  void clear_block() { block_.clear(); }

  std::span<const float> block() const { return block_; }
  std::size_t block_frames() const { return block_.size() / 2; }

  // Commands of the processing loop.
  void set_gain_db(float gain_db);
  void set_loudness(float target_lufs, float max_gain_db, bool enabled);

  // Levels: due once 50 ms of audio have been metered.
  bool levels_due() const { return meter_.short_due(); }
  api::Levels take_levels() { return meter_.take_short(); }
  api::Levels take_stats() { return meter_.take_long(); }

  float gain() const { return gain_; }
  float gain_target() const { return gain_target_; }
  std::optional<std::uint32_t> input_rate() const { return input_rate_; }
  const dsp::loudness::Leveller& leveller() const { return leveller_; }
  const dsp::limiter::Limiter& limiter() const { return limiter_; }
  const dsp::meter::Meter& meter() const { return meter_; }
  const dsp::resample::StereoResampler& resampler() const { return resampler_; }

private:
  void gain_stage();

  std::uint32_t rate_;
  dsp::resample::Quality quality_;
  dsp::loudness::Leveller leveller_;
  dsp::limiter::Limiter limiter_;
  dsp::meter::Meter meter_;
  dsp::resample::StereoResampler resampler_;
  std::optional<std::uint32_t> input_rate_;
  std::vector<float> stereo_;
  std::vector<float> block_;
  float gain_;
  float gain_target_;
  float gain_coef_;
};

}  // namespace kestrun_broadcaster_core::audio
