#include "audio/chain.hpp"

#include "log/log.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace kestrun_broadcaster_core::audio {

namespace {

// The lines keep the targets of the blocks that failed.
const log::Target RESAMPLE_LOG{"kestrun_broadcaster_core::dsp::resample"};
const log::Target LAME_LOG{"kestrun_broadcaster_core::encoder::lame"};
const log::Target LOG{"kestrun_broadcaster_core::audio"};

// Equal rates never fail: no converter is made.
dsp::resample::StereoResampler passthrough(std::uint32_t rate) {
  return std::move(dsp::resample::StereoResampler::create(rate, rate)).value();
}

// +12 dBFS: far above any real input, yet low enough that no gain of the
// chain (input gain and leveller, +32 dB at most) can take a sample to
// infinity. A huge finite sample left as it is would overflow there, turn
// into NaN in the limiter and abort the encoder; short of that it would drive
// the leveller's reference so high that its gain stays down for minutes.
constexpr std::uint32_t kInputLimitBits = std::bit_cast<std::uint32_t>(4.0f);

// 0.0 for NaN and infinities (every exponent bit set), the sample with its
// magnitude cut to 4.0 otherwise. Worked on the bits, where an unsigned
// comparison of magnitudes orders them as floats do: float comparisons here
// become a jump per sample, integer masks and minimums do not.
inline float clean_sample(float x) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
  const std::uint32_t magnitude = bits & 0x7fffffffu;
  // All ones below the exponent of infinity, else zero: the sign of the
  // difference, spread by an arithmetic shift.
  const std::uint32_t keep = static_cast<std::uint32_t>(static_cast<std::int32_t>(magnitude - 0x7f800000u) >> 31);
  const std::uint32_t limited = (bits & 0x80000000u) | std::min(magnitude, kInputLimitBits);
  return std::bit_cast<float>(limited & keep);
}

}  // namespace

float gain_from_db(float gain_db) {
  return std::pow(10.0f, std::clamp(gain_db, -30.0f, 20.0f) / 20.0f);
}

SignalChain::SignalChain(const ChainSettings& s)
    : rate_(s.rate),
      quality_(s.resampler_quality),
      leveller_(s.rate, s.loudness_enabled, s.target_lufs, s.max_gain_db),
      limiter_(s.rate),
      meter_(s.rate),
      resampler_(passthrough(s.rate)),
      gain_(gain_from_db(s.gain_db)),
      gain_target_(gain_),
      gain_coef_(1.0f - std::exp(-1.0f / (0.02f * static_cast<float>(s.rate)))) {
  stereo_.reserve(kBufferRoom);
  block_.reserve(kBufferRoom);
}

util::Result<void, std::string> SignalChain::set_input_rate(std::uint32_t input_rate) {
  auto r = dsp::resample::StereoResampler::create(input_rate, rate_, quality_);
  if (!r) {
    return util::err("resampler " + std::to_string(input_rate) + "->" + std::to_string(rate_) + ": " +
                     r.error());
  }
  resampler_ = std::move(r).value();
  input_rate_ = input_rate;
  return {};
}

util::Result<SignalChain::Converter, std::string> SignalChain::make_converter(std::uint32_t input_rate,
                                                                             std::uint32_t engine_rate,
                                                                             dsp::resample::Quality quality) {
  auto r = dsp::resample::StereoResampler::create(input_rate, engine_rate, quality);
  if (!r) {
    return util::err("resampler " + std::to_string(input_rate) + "->" + std::to_string(engine_rate) + ": " +
                     r.error());
  }
  return Converter{input_rate, std::move(r).value()};
}

SignalChain::Converter SignalChain::install_converter(Converter next) {
  Converter old{input_rate_.value_or(rate_), std::move(resampler_)};
  resampler_ = std::move(next.resampler);
  input_rate_ = next.input_rate;
  return old;
}

void SignalChain::take_input(std::span<const float> raw, std::uint16_t channels) {
  const std::size_t ch = channels == 0 ? 1 : channels;
  const std::size_t frames = raw.size() / ch;
  const float* in = raw.data();

  // Reduce straight into the block when no conversion follows.
  std::vector<float>& dest = resampler_.converts() ? stereo_ : block_;
  if (resampler_.converts()) stereo_.clear();
  const std::size_t base = dest.size();
  dest.resize(base + 2 * frames);
  float* out = dest.data() + base;

  if (ch == 1) {
    for (std::size_t i = 0; i < frames; ++i) {
      const float x = clean_sample(in[i]);
      out[2 * i] = x;
      out[2 * i + 1] = x;
    }
  } else if (ch == 2) {
    for (std::size_t i = 0; i < 2 * frames; ++i) out[i] = clean_sample(in[i]);
  } else {
    // Channels beyond the first two are ignored.
    for (std::size_t i = 0; i < frames; ++i) {
      out[2 * i] = clean_sample(in[ch * i]);
      out[2 * i + 1] = clean_sample(in[ch * i + 1]);
    }
  }

  if (resampler_.converts()) {
    const dsp::resample::ConvertFailures failed = resampler_.process(stereo_, block_);
    for (std::uint32_t i = 0; i < failed.count; ++i) {
      keep_failure({PassFailure::Kind::Resampler, failed.last, 0, 0, 0, {}});
    }
  }
}

void SignalChain::add_silence(std::size_t frames) { block_.resize(block_.size() + 2 * frames, 0.0f); }

void SignalChain::set_gain_db(float gain_db) { gain_target_ = gain_from_db(gain_db); }

void SignalChain::set_loudness(float target_lufs, float max_gain_db, bool enabled) {
  leveller_.configure(target_lufs, max_gain_db, enabled);
}

void SignalChain::gain_stage() {
  float* s = block_.data();
  const std::size_t frames = block_.size() / 2;
  // Settled when within 1e-6 of the target, or when the ramp can no longer
  // move the gain: in 32-bit arithmetic the step (target - gain) x coef falls
  // below the float spacing some 5e-5 short of the target (1.00006 on the way
  // back to unity), which would otherwise leave the gain there for good.
  const bool stalled = gain_ + (gain_target_ - gain_) * gain_coef_ == gain_;
  if (std::fabs(gain_ - gain_target_) < 1e-6f || stalled) {
    gain_ = gain_target_;
    if (std::fabs(gain_target_ - 1.0f) < 1e-7f) return;
    const float g = gain_target_;
    for (std::size_t i = 0; i < 2 * frames; ++i) s[i] *= g;
    return;
  }
  const float target = gain_target_;
  const float coef = gain_coef_;
  float g = gain_;
  for (std::size_t i = 0; i < frames; ++i) {
    g += (target - g) * coef;
    s[2 * i] *= g;
    s[2 * i + 1] *= g;
  }
  gain_ = g;
}

void SignalChain::process() {
  if (block_.empty()) return;
  gain_stage();
  leveller_.process(block_.data(), block_.size());
  limiter_.process(block_.data(), block_.size());
  const float reduction = dsp::meter::reduction_db(limiter_.take_min_gain());
  const float agc_db = static_cast<float>(20.0 * std::log10(leveller_.gain()));
  meter_.feed(block_.data(), block_.size(), reduction, agc_db);
}

void SignalChain::encode(encoder::lame::Mp3Encoder& encoder, std::vector<encoder::mp3frame::Frame>& out) {
  const std::size_t frames = block_frames();
  if (frames == 0) return;
  const auto r = encoder.encode(block_.data(), frames, out);
  PassFailure said{PassFailure::Kind::LameMessage, nullptr, 0, encoder.kbps(), 0, {}};
  said.repeats = encoder.take_messages(said.message);
  if (said.repeats > 0) keep_failure(said);
  if (!r) keep_failure({PassFailure::Kind::Encoder, nullptr, r.error(), encoder.kbps(), 0, {}});
}

void SignalChain::keep_failure(const PassFailure& f) {
  if (failure_count_ < failures_.size()) {
    failures_[failure_count_++] = f;
  } else {
    ++failures_not_kept_;
  }
}

void SignalChain::log_failures() {
  for (const PassFailure& f : failures()) {
    switch (f.kind) {
      case PassFailure::Kind::Resampler:
        RESAMPLE_LOG.error("resampler error: {}", f.text != nullptr ? f.text : "");
        break;
      case PassFailure::Kind::Encoder:
        LAME_LOG.error("lame encode error bitrate={} code={}", f.kbps, f.code);
        break;
      case PassFailure::Kind::LameMessage: {
        std::string text(f.message.text.data());
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        text = util::to_utf8_lossy(text);
        if (f.message.error) {
          LAME_LOG.warn("lame: {}", text);
        } else {
          LAME_LOG.debug("lame: {}", text);
        }
        break;
      }
    }
  }
  if (failures_not_kept_ > 0) {
    // More went wrong in one pass than fits; the first ones stand for the rest.
    LOG.debug("failures not kept count={}", failures_not_kept_);
  }
  failure_count_ = 0;
  failures_not_kept_ = 0;
}

}  // namespace kestrun_broadcaster_core::audio
