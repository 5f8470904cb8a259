#pragma once
// Constant-bit-rate MP3 encoding with LAME: one encoder per bit rate at the
// engine rate, its output cut into whole frames.
//
// Functions marked [pass-safe] may run inside a pass of the processing loop
// (they never log, lock, block or allocate beyond buffers that only grow and
// the MP3 frames themselves); those marked [not in a pass] must run outside
// one (see audio/chain.hpp).

#include "encoder/mp3frame.hpp"
#include "util/result.hpp"

#include <lame/lame.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun_broadcaster_core::encoder::lame {

struct LameCloser {
  // [not in a pass]
  void operator()(lame_global_flags* gfp) const { lame_close(gfp); }
};
using LameHandle = std::unique_ptr<lame_global_flags, LameCloser>;

// [not in a pass] A LAME handle with the station's settings, ready to encode:
// input and output at `rate` (LAME never resamples), stereo, constant `kbps`,
// joint stereo, quality 2, no VBR/Info tag, no automatic ID3 tag. LAME's
// messages while it is set up (or closed) are logged as "lame: {}".
util::Result<LameHandle, std::string> open_lame(std::uint32_t kbps, std::uint32_t rate);

// A message LAME reported from inside `Mp3Encoder::encode`, formatted into
// fixed room (cut to fit) instead of being logged there.
struct LameMessage {
  bool error = false;            // through LAME's error callback, else its debug or info one
  std::array<char, 240> text{};  // NUL-terminated
};

class Mp3Encoder {
public:
  // [not in a pass]
  static util::Result<Mp3Encoder, std::string> create(std::uint32_t kbps, std::uint32_t rate);

  // [pass-safe] Encodes `frames` interleaved stereo frames and appends every
  // MP3 frame the call completes to `out`. A LAME error yields no frames and
  // gives LAME's (negative) code, for the caller to report after the pass;
  // the encoder stays usable.
  //
  // LAME can report through its message callbacks from inside its encoding
  // calls (its bit-stream writer does, on internal inconsistencies). Those
  // messages are not logged here but counted, the last one kept
  // (`take_messages`).
  util::Result<void, int> encode(const float* samples, std::size_t frames, std::vector<mp3frame::Frame>& out);

  // [pass-safe] How many messages LAME reported inside `encode` since the
  // last call; the last of them is copied to `last` when there was one.
  std::uint32_t take_messages(LameMessage& last);

  // [pass-safe]
  std::uint32_t kbps() const { return kbps_; }
  // [pass-safe] The samples per channel LAME puts before the first input
  // sample (its encoder delay), not counting the frame it buffers.
  int encoder_delay() const { return lame_get_encoder_delay(lame_.get()); }
  // [pass-safe]
  const mp3frame::Mp3Framer& framer() const { return framer_; }

private:
  friend struct Mp3EncoderTestAccess;  // defined by the tests alone

  Mp3Encoder() = default;

  LameMessage last_message_;
  std::uint32_t messages_ = 0;
  std::vector<std::uint8_t> mp3_buf_;
  mp3frame::Mp3Framer framer_;
  LameHandle lame_;
  std::uint32_t kbps_ = 0;
};

// [pass-safe] Output buffer size LAME needs for `frames` input frames:
// n + n/4 + 7,200.
std::size_t mp3_buffer_size(std::size_t frames);

// [not in a pass] LAME's version text, with invalid UTF-8 replaced; "unknown"
// without one.
std::string lame_version();
// [not in a pass] The same for a given text (what `lame_version` does with
// LAME's answer).
std::string version_text(const char* text);

}  // namespace kestrun_broadcaster_core::encoder::lame
