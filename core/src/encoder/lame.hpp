#pragma once
// Constant-bit-rate MP3 encoding with LAME: one encoder per bit rate at the
// engine rate, its output cut into whole frames.

#include "encoder/mp3frame.hpp"
#include "util/result.hpp"

#include <lame/lame.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun_broadcaster_core::encoder::lame {

struct LameCloser {
  void operator()(lame_global_flags* gfp) const { lame_close(gfp); }
};
using LameHandle = std::unique_ptr<lame_global_flags, LameCloser>;

// A LAME handle with the station's settings, ready to encode: input and output
// at `rate` (LAME never resamples), stereo, constant `kbps`, joint stereo,
// quality 2, no VBR/Info tag, no automatic ID3 tag.
util::Result<LameHandle, std::string> open_lame(std::uint32_t kbps, std::uint32_t rate);

class Mp3Encoder {
public:
  static util::Result<Mp3Encoder, std::string> create(std::uint32_t kbps, std::uint32_t rate);

  // Encodes `frames` interleaved stereo frames and appends every MP3 frame the
  // call completes to `out`. An encoder error is logged and yields no frames;
  // the encoder stays usable.
  void encode(const float* samples, std::size_t frames, std::vector<mp3frame::Frame>& out);

  std::uint32_t kbps() const { return kbps_; }
  const mp3frame::Mp3Framer& framer() const { return framer_; }

private:
  Mp3Encoder() = default;

  std::vector<std::uint8_t> mp3_buf_;
  mp3frame::Mp3Framer framer_;
  LameHandle lame_;
  std::uint32_t kbps_ = 0;
};

// Output buffer size LAME needs for `frames` input frames: n + n/4 + 7,200.
std::size_t mp3_buffer_size(std::size_t frames);

// LAME's version text, with invalid UTF-8 replaced; "unknown" without one.
std::string lame_version();
// The same for a given text (what `lame_version` does with LAME's answer).
std::string version_text(const char* text);

}  // namespace kestrun_broadcaster_core::encoder::lame
