#pragma once
// The signal chain of the processing thread as one object: stereo reduction,
// conversion to the engine rate, input gain, loudness leveller, limiter,
// meters and MP3 encoding, in that order. The engine, the tests and the
// pipeline benchmark all run this same code.
//
// A pass fills the block (`take_input` or `add_silence`), runs `process` on
// it, encodes it once per bit rate with `encode`, then `clear_block`. Nothing
// in a pass allocates once the buffers have reached their working size, except
// the MP3 frames themselves (one allocation each), and nothing logs, locks or
// blocks. What fails inside a pass (a chunk the resampler drops, an encode
// LAME refuses, a message LAME reports) is kept in fixed room, and the
// processing loop writes it with `log_failures` once the pass is over.
//
// Every public function of the chain, the DSP blocks (dsp/) and the encoder
// (encoder/lame.hpp) says where it may run:
//   [pass-safe]     may run inside a pass: never logs, locks or blocks, and
//                   allocates nothing but buffers that only grow and the MP3
//                   frames themselves;
//   [not in a pass] must run outside one (it allocates, logs or calls the
//                   system).

#include "dsp/limiter.hpp"
#include "dsp/loudness.hpp"
#include "dsp/meter.hpp"
#include "dsp/resample.hpp"
#include "encoder/lame.hpp"
#include "encoder/mp3frame.hpp"
#include "util/result.hpp"

#include <array>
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

// [pass-safe] Linear gain for a gain in dB clamped to -30..+20 (32-bit
// arithmetic).
float gain_from_db(float gain_db);

// Something that failed inside a pass, as `log_failures` writes it.
struct PassFailure {
  enum class Kind : std::uint8_t {
    Resampler,    // "resampler error: {}" with `text`
    Encoder,      // "lame encode error" with bitrate=`kbps` code=`code`
    LameMessage,  // "lame: {}" with `message` (the last of `repeats` in one encode)
  };
  Kind kind = Kind::Resampler;
  const char* text = nullptr;  // the converter's static text
  int code = 0;
  std::uint32_t kbps = 0;
  std::uint32_t repeats = 0;
  encoder::lame::LameMessage message;
};

class SignalChain {
public:
  // Room reserved for the sample buffers, so that ordinary passes never grow them.
  static constexpr std::size_t kBufferRoom = 96000;
  // Failures kept between two `log_failures`; later ones are only counted.
  static constexpr std::size_t kKeptFailures = 32;

  // [not in a pass]
  explicit SignalChain(const ChainSettings& settings);

  // [not in a pass] Prepares the conversion for an input delivering
  // `input_rate`. On failure the current conversion stays and the text is
  // "resampler {in}->{out}: {why}".
  util::Result<void, std::string> set_input_rate(std::uint32_t input_rate);

  // A conversion built away from the processing thread (it allocates and
  // designs filters), for `install_converter` to take over there.
  struct Converter {
    std::uint32_t input_rate = 0;
    dsp::resample::StereoResampler resampler;
  };
  // [not in a pass] Any thread. Fails with "resampler {in}->{out}: {why}".
  static util::Result<Converter, std::string> make_converter(std::uint32_t input_rate, std::uint32_t engine_rate,
                                                             dsp::resample::Quality quality);
  // [pass-safe] Installs `next` (made for this chain's rate and quality) and
  // returns the conversion it replaces, so that the caller frees it outside
  // the processing thread.
  Converter install_converter(Converter next);
  // [pass-safe]
  dsp::resample::Quality quality() const { return quality_; }

  // [pass-safe] Reduces captured samples (interleaved, `channels` per frame;
  // 0 counts as 1) to stereo, converts them to the engine rate and appends
  // them to the block. Non-finite samples become 0.0 and every sample is cut
  // to +/-4.0 (+12 dBFS) here, so one bad sample can neither poison the
  // loudness filters nor overflow under any gain of the chain. A chunk the
  // converter fails on is dropped and kept for `log_failures`.
  void take_input(std::span<const float> raw, std::uint16_t channels);
  // [pass-safe] Appends `frames` frames of digital silence.
  void add_silence(std::size_t frames);

  // [pass-safe] Gain stage, leveller, limiter and meters over the block, in
  // place.
  void process();
  // [pass-safe] Encodes the block (when it holds a frame) and appends the MP3
  // frames it completes to `out`. A refused encode, and any message LAME
  // reported meanwhile, is kept for `log_failures`.
  void encode(encoder::lame::Mp3Encoder& encoder, std::vector<encoder::mp3frame::Frame>& out);
  // [pass-safe]
  void clear_block() { block_.clear(); }

  // [pass-safe]
  std::span<const float> block() const { return block_; }
  // [pass-safe]
  std::size_t block_frames() const { return block_.size() / 2; }

  // [pass-safe] Commands of the processing loop.
  void set_gain_db(float gain_db);
  // [pass-safe]
  void set_loudness(float target_lufs, float max_gain_db, bool enabled);

  // [pass-safe] Levels: due once 50 ms of audio have been metered.
  bool levels_due() const { return meter_.short_due(); }
  // [pass-safe]
  api::Levels take_levels() { return meter_.take_short(); }
  // [pass-safe]
  api::Levels take_stats() { return meter_.take_long(); }

  // [pass-safe] The failures kept since the last `log_failures`, oldest first,
  // and how many more there were.
  std::span<const PassFailure> failures() const { return {failures_.data(), failure_count_}; }
  std::size_t failures_not_kept() const { return failures_not_kept_; }
  // [not in a pass] Writes every kept failure to the log, in order, and
  // forgets them: "resampler error: {}" and "lame encode error bitrate={}
  // code={}" as errors, LAME's own messages as "lame: {}" (a warning when
  // LAME called it an error, else debug). The processing loop calls it after
  // each pass, never inside one.
  void log_failures();

  // [pass-safe]
  float gain() const { return gain_; }
  // [pass-safe]
  float gain_target() const { return gain_target_; }
  // [pass-safe] The engine rate.
  std::uint32_t rate() const { return rate_; }
  // [pass-safe]
  std::optional<std::uint32_t> input_rate() const { return input_rate_; }
  // [pass-safe]
  const dsp::loudness::Leveller& leveller() const { return leveller_; }
  // [pass-safe]
  const dsp::limiter::Limiter& limiter() const { return limiter_; }
  // [pass-safe]
  const dsp::meter::Meter& meter() const { return meter_; }
  // [pass-safe]
  const dsp::resample::StereoResampler& resampler() const { return resampler_; }

private:
  void gain_stage();
  void keep_failure(const PassFailure& f);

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
  std::array<PassFailure, kKeptFailures> failures_{};
  std::size_t failure_count_ = 0;
  std::size_t failures_not_kept_ = 0;
};

}  // namespace kestrun_broadcaster_core::audio
