#include "dsp/resample.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>

namespace kestrun_broadcaster_core::dsp::resample {

namespace {

// Top of the flat passband for `Quality::Broadcast`.
constexpr double kBroadcastPassbandHz = 18000.0;

// Extra room in the output bound beyond the chunk's exact share: the
// converter releases its output in its own block sizes, and whatever does not
// fit waits inside it for the next call, so any room above the average rate
// keeps that backlog from growing.
constexpr std::size_t kOutputSlack = 16;

soxr_quality_spec_t quality_spec(Quality quality, std::uint32_t in_rate, std::uint32_t out_rate) {
  switch (quality) {
    case Quality::Low:
      return soxr_quality_spec(SOXR_LQ, 0);
    case Quality::Medium:
      return soxr_quality_spec(SOXR_MQ, 0);
    case Quality::Broadcast: {
      soxr_quality_spec_t spec = soxr_quality_spec(SOXR_16_BITQ, 0);
      const double nyquist = static_cast<double>(std::min(in_rate, out_rate)) / 2.0;
      spec.passband_end = std::min(spec.passband_end, kBroadcastPassbandHz / nyquist);
      return spec;
    }
    case Quality::High:
      return soxr_quality_spec(SOXR_HQ, 0);
    case Quality::VeryHigh:
      return soxr_quality_spec(SOXR_VHQ, 0);
  }
  return soxr_quality_spec(SOXR_HQ, 0);
}

}  // namespace

std::string_view quality_name(Quality q) {
  switch (q) {
    case Quality::Low: return "low";
    case Quality::Medium: return "medium";
    case Quality::Broadcast: return "broadcast";
    case Quality::High: return "high";
    case Quality::VeryHigh: return "very-high";
  }
  return "unknown";
}

std::optional<Quality> parse_quality(std::string_view name) {
  for (Quality q : {Quality::Low, Quality::Medium, Quality::Broadcast, Quality::High, Quality::VeryHigh}) {
    if (quality_name(q) == name) return q;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// FftResampler

struct FftResampler::Handle {
  soxr_t soxr;
};

void FftResampler::HandleDeleter::operator()(Handle* h) const {
  if (h == nullptr) return;
  soxr_delete(h->soxr);
  delete h;
}

FftResampler::~FftResampler() = default;

util::Result<FftResampler, std::string> FftResampler::create(std::uint32_t in_rate, std::uint32_t out_rate,
                                                             std::size_t chunk_frames, unsigned channels,
                                                             Quality quality) {
  // The converter would accept a zero rate as "set later"; here it is an error.
  if (in_rate == 0 || out_rate == 0) return util::err(std::string("invalid sample rate"));
  if (chunk_frames == 0) return util::err(std::string("invalid chunk size"));
  if (channels == 0) return util::err(std::string("invalid channel count"));

  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t q = quality_spec(quality, in_rate, out_rate);
  // One thread: the converter runs inside the processing thread's pass.
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t error = nullptr;
  soxr_t soxr = soxr_create(static_cast<double>(in_rate), static_cast<double>(out_rate), channels, &error, &io,
                            &q, &runtime);
  if (error != nullptr || soxr == nullptr) {
    std::string text = error != nullptr ? error : "soxr_create failed";
    if (soxr != nullptr) soxr_delete(soxr);
    return util::err(std::move(text));
  }

  FftResampler r;
  r.soxr_.reset(new Handle{soxr});
  r.chunk_ = chunk_frames;
  const double exact = std::ceil(static_cast<double>(chunk_frames) * static_cast<double>(out_rate) /
                                 static_cast<double>(in_rate));
  r.max_out_ = static_cast<std::size_t>(exact) + kOutputSlack;
  return r;
}

util::Result<std::size_t, const char*> FftResampler::process(const float* in, float* out) {
  std::size_t idone = 0;
  std::size_t odone = 0;
  // The converter's errors are static strings, which keeps a failure free of
  // allocation inside the pass.
  soxr_error_t error = soxr_process(soxr_->soxr, in, chunk_, &idone, out, max_out_, &odone);
  if (error != nullptr) return util::err(static_cast<const char*>(error));
  // The output room always admits the whole chunk (room x ratio >= chunk).
  if (idone != chunk_) return util::err("converter took a partial chunk");
  return odone;
}

// ---------------------------------------------------------------------------
// StereoResampler

util::Result<StereoResampler, std::string> StereoResampler::create(std::uint32_t in_rate, std::uint32_t out_rate,
                                                                   Quality quality) {
  StereoResampler r;
  if (in_rate != out_rate) {
    auto fft = FftResampler::create(in_rate, out_rate, kChunkFrames, 2, quality);
    if (!fft) return util::err(std::move(fft).error());
    r.fft_.emplace(std::move(fft).value());
    r.out_.assign(2 * r.fft_->max_output_frames(), 0.0f);
  }
  r.pending_.reserve(4096);
  return r;
}

void StereoResampler::convert(const float* chunk, std::vector<float>& block, ConvertFailures& failures) {
  auto done = fft_->process(chunk, out_.data());
  if (!done) {
    ++failures.count;
    failures.last = done.error();
    return;
  }
  block.insert(block.end(), out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(2 * *done));
}

ConvertFailures StereoResampler::process(std::span<const float> in, std::vector<float>& block) {
  ConvertFailures failures;
  if (!fft_) {
    block.insert(block.end(), in.begin(), in.end());
    return failures;
  }
  const std::size_t chunk = 2 * fft_->input_frames();
  // Top up the waiting remainder first; whole chunks of the new input are then
  // converted in place, and only the tail is kept, so `pending_` never holds
  // more than one chunk and never grows.
  if (!pending_.empty()) {
    const std::size_t take = std::min(chunk - pending_.size(), in.size());
    pending_.insert(pending_.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(take));
    in = in.subspan(take);
    if (pending_.size() < chunk) return failures;
    convert(pending_.data(), block, failures);
    pending_.clear();
  }
  while (in.size() >= chunk) {
    convert(in.data(), block, failures);
    in = in.subspan(chunk);
  }
  pending_.insert(pending_.end(), in.begin(), in.end());
  return failures;
}

}  // namespace kestrun_broadcaster_core::dsp::resample
