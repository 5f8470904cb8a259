/*
 * Turns byte chunks of any length into float samples for the ring, carrying up to three leftover
 * bytes from one call to the next so that sample boundaries survive any cut.
 */
#include "audio/input.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace kestrun_broadcaster_core::audio::capture {

namespace {

// Building the value by shifts gives the same result on any host byte order, and `memcpy` reads
// its bits as a float without breaking aliasing rules.
float read_f32le(const std::uint8_t* b) {
  const std::uint32_t bits = static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
                             (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

}  // namespace

void F32leWriter::write(std::span<const std::uint8_t> bytes, runtime::RingProducer& producer) {
  // With 3 bytes pending and 6 arriving, 1 byte completes the old sample, leaving 5: one whole
  // sample and 1 byte to keep.
  if (pending_len_ > 0) {
    const std::size_t take = std::min<std::size_t>(4 - pending_len_, bytes.size());
    std::memcpy(pending_ + pending_len_, bytes.data(), take);
    pending_len_ += take;
    bytes = bytes.subspan(take);
    if (pending_len_ < 4) return;
    pending_len_ = 0;
    const float sample = read_f32le(pending_);
    producer.push(std::span<const float>(&sample, 1));  // dropped when the ring is full
  }
  const std::size_t whole = bytes.size() / 4;
  std::size_t to_push = std::min(whole, producer.free_space());
  // Converted in slices on the stack: this runs on the capture thread, which
  // must not allocate.
  std::array<float, 256> slice;
  std::size_t at = 0;
  while (to_push > 0) {
    const std::size_t n = std::min(to_push, slice.size());
    for (std::size_t i = 0; i < n; ++i) slice[i] = read_f32le(bytes.data() + (at + i) * 4);
    const std::size_t pushed = producer.push(std::span<const float>(slice.data(), n));
    if (pushed < n) break;
    at += n;
    to_push -= n;
  }
  // Counted from all bytes received, not from the samples pushed, so a full ring loses whole
  // samples and never shifts the alignment.
  const std::size_t rest = bytes.size() % 4;
  std::memcpy(pending_, bytes.data() + whole * 4, rest);
  pending_len_ = rest;
}

}  // namespace kestrun_broadcaster_core::audio::capture
