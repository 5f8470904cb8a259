/*
 * Reads Layer III headers and uses the frame length they imply to cut a byte stream into
 * separately owned frames. The framer appends input to a buffer, walks it from the front, and
 * keeps whatever it can't decide yet for the next push. It starts unlocked, and a byte that begins
 * no valid header unlocks it again.
 */
#include "encoder/mp3frame.hpp"

#include <array>
#include <cstring>

namespace kestrun_broadcaster_core::encoder::mp3frame {

namespace {

// Layer III bit rates in kbit/s by index; 0 (free format) and 15 are refused.
constexpr std::array<std::uint32_t, 15> kMpeg1Rates{0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
constexpr std::array<std::uint32_t, 15> kMpeg2Rates{0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
// MPEG 1 rates by header index; the later versions use a half or a quarter of them, so 44100
// becomes 22050 or 11025.
constexpr std::array<std::uint32_t, 3> kBaseRates{44100, 48000, 32000};

// Room for a few blocks of encoder output; the buffer only grows beyond it for
// unusually large blocks.
constexpr std::size_t kInitialBuffer = 16 * 1024;

}  // namespace

Frame Frame::copy_of(std::span<const std::uint8_t> bytes) {
  Frame f;
  auto data = std::make_shared_for_overwrite<std::uint8_t[]>(bytes.size());
  if (!bytes.empty()) std::memcpy(data.get(), bytes.data(), bytes.size());
  f.data_ = std::move(data);
  f.size_ = bytes.size();
  return f;
}

std::optional<FrameHeader> FrameHeader::parse(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return std::nullopt;
  const std::uint8_t b0 = bytes[0], b1 = bytes[1], b2 = bytes[2], b3 = bytes[3];
  // The sync word is eleven set bits: all of the first byte and the top three of the second.
  if (b0 != 0xFF || b1 < 0xE0) return std::nullopt;
  const unsigned version_bits = (b1 >> 3) & 0x3;
  const unsigned layer_bits = (b1 >> 1) & 0x3;
  const unsigned rate_index = (b2 >> 4) & 0xF;
  const unsigned sr_index = (b2 >> 2) & 0x3;
  if (version_bits == 0x1 || layer_bits != 0x1) return std::nullopt;
  // Also keeps the table lookups below in bounds: 15 would overrun the bit rates and 3 the
  // sampling rates.
  if (rate_index == 0 || rate_index == 15 || sr_index == 3) return std::nullopt;

  FrameHeader h;
  const bool mpeg1 = version_bits == 0x3;
  h.version = mpeg1 ? 1 : (version_bits == 0x2 ? 2 : 25);
  h.bitrate_kbps = mpeg1 ? kMpeg1Rates[rate_index] : kMpeg2Rates[rate_index];
  const std::uint32_t base = kBaseRates[sr_index];
  h.sample_rate = h.version == 1 ? base : (h.version == 2 ? base / 2 : base / 4);
  h.padding = ((b2 >> 1) & 0x1) != 0;
  h.channels = ((b3 >> 6) & 0x3) == 0x3 ? 1 : 2;
  const std::uint32_t coef = mpeg1 ? 144000 : 72000;
  // The division rounds down: 128 kbps at 44100 Hz gives 144000 * 128 / 44100 = 417 bytes, or 418
  // with padding.
  h.frame_len = static_cast<std::size_t>(coef * h.bitrate_kbps / h.sample_rate) + (h.padding ? 1 : 0);
  h.samples = mpeg1 ? 1152 : 576;
  return h;
}

Mp3Framer::Mp3Framer() { buf_.reserve(kInitialBuffer); }

void Mp3Framer::push(std::span<const std::uint8_t> bytes, std::vector<Frame>& out) {
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  const std::span<const std::uint8_t> all(buf_);
  std::size_t pos = 0;
  while (all.size() - pos >= 4) {
    const auto header = FrameHeader::parse(all.subspan(pos));
    if (!header) {
      locked_ = false;
      ++skipped_;
      ++pos;
      continue;
    }
    const std::size_t remain = all.size() - pos;
    const std::size_t len = header->frame_len;
    if (remain < len) break;
    if (!locked_) {
      // Waits for the following header too, so the first frame after a loss of sync comes out only
      // once four bytes beyond it have arrived.
      if (remain < len + 4) break;
      if (!FrameHeader::parse(all.subspan(pos + len))) {
        ++skipped_;
        // Moves on one byte, not a whole length, because a real frame may start inside the false
        // one.
        ++pos;
        continue;
      }
      locked_ = true;
    }
    out.push_back(Frame::copy_of(all.subspan(pos, len)));
    pos += len;
  }
  // Erased once after the loop, as `all` views this buffer and would be invalidated by a change
  // during the walk.
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos));
}

}  // namespace kestrun_broadcaster_core::encoder::mp3frame
