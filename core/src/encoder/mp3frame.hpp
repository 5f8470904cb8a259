#pragma once
// MPEG audio Layer III frame headers and the splitter that cuts an encoder's
// byte stream into whole frames. Stream outputs queue one frame per entry and
// a reconnecting output must start on a frame boundary.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace kestrun_broadcaster_core::encoder::mp3frame {

// One MP3 frame: shared, reference-counted and immutable. Copies share the
// same bytes, so every output receives the frame without copying it; making
// one costs a single allocation.
class Frame {
public:
  Frame() = default;
  static Frame copy_of(std::span<const std::uint8_t> bytes);

  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }
  // How many frames share these bytes.
  long use_count() const { return data_.use_count(); }

private:
  std::shared_ptr<const std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

struct FrameHeader {
  std::size_t frame_len = 0;  // whole frame, header and padding included
  std::uint32_t bitrate_kbps = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t samples = 0;  // per channel: 1152 (MPEG 1) or 576
  std::uint8_t version = 0;   // 1, 2 or 25 (MPEG 2.5)
  std::uint8_t channels = 0;  // 1 for mono, else 2
  bool padding = false;

  // Parses the first four bytes; none unless they are a Layer III header with
  // a usable bit rate and sampling rate.
  static std::optional<FrameHeader> parse(std::span<const std::uint8_t> bytes);
};

class Mp3Framer {
public:
  Mp3Framer();

  // Appends encoder output and moves every complete frame to `out`. Until a
  // frame has been confirmed by the header that follows it, bytes are skipped
  // one at a time; once locked, frames are cut on their own header alone.
  void push(std::span<const std::uint8_t> bytes, std::vector<Frame>& out);

  std::uint64_t skipped() const { return skipped_; }
  bool locked() const { return locked_; }
  // Bytes not yet cut into frames.
  std::size_t buffered() const { return buf_.size(); }

private:
  std::vector<std::uint8_t> buf_;
  std::uint64_t skipped_ = 0;
  bool locked_ = false;
};

}  // namespace kestrun_broadcaster_core::encoder::mp3frame
