// Feeds arbitrary bytes, in arbitrary pieces, to the MP3 frame splitter: every
// frame it cuts must start with a valid header and have that header's length.
#include "encoder/mp3frame.hpp"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace mp3 = kestrun_broadcaster_core::encoder::mp3frame;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the piece size, so a frame may arrive split anywhere.
  const std::size_t piece = 1 + data[0] % 97;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  mp3::Mp3Framer framer;
  std::vector<mp3::Frame> frames;
  std::size_t cut = 0;
  while (!rest.empty()) {
    const std::size_t n = std::min(piece, rest.size());
    framer.push(rest.first(n), frames);
    rest = rest.subspan(n);
  }
  for (const auto& f : frames) {
    auto h = mp3::FrameHeader::parse(f.bytes());
    if (!h || h->frame_len != f.size()) std::abort();
    cut += f.size();
  }
  if (cut + framer.buffered() + framer.skipped() != size - 1) std::abort();
  return 0;
}
