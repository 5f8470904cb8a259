/*
 * Loads a whole WAV file into memory and walks its RIFF chunks until it meets the audio. The fmt
 * chunk fills in rate, channels and sample format, which the data chunk then needs to turn its
 * bytes into floats, so fmt has to come first. Other chunks are skipped, and reading ends at the
 * first data chunk. On failure the output may already hold a rate and channel count.
 */
#include "wav.hpp"

#include <cstring>
#include <fstream>
#include <iterator>

namespace kb_bench {

namespace {

std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// Builds the value from little-endian bytes: 44 AC 00 00 in hex gives 44100. The casts come before
// the shifts because a byte of 80 hex or more shifted by 24 would not fit a signed int.
std::uint32_t u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

constexpr std::uint16_t kPcm = 1;
constexpr std::uint16_t kFloat = 3;
constexpr std::uint16_t kExtensible = 0xFFFE;

}  // namespace

bool read_wav(const std::filesystem::path& path, WavAudio& out, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path.string();
    return false;
  }
  const std::vector<unsigned char> data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (data.size() < 12 || std::memcmp(data.data(), "RIFF", 4) != 0 || std::memcmp(data.data() + 8, "WAVE", 4) != 0) {
    error = "not a RIFF/WAVE file";
    return false;
  }
  std::uint16_t format = 0, bits = 0;
  bool have_fmt = false;
  std::size_t pos = 12;
  while (pos + 8 <= data.size()) {
    const unsigned char* chunk = data.data() + pos;
    const std::uint32_t size = u32(chunk + 4);
    const std::size_t body = pos + 8;
    // Cannot wrap below zero, since the loop condition guarantees the eight header bytes are
    // there.
    const std::size_t avail = data.size() - body;
    const std::size_t len = size <= avail ? size : avail;  // tolerate a truncated last chunk
    if (std::memcmp(chunk, "fmt ", 4) == 0 && len >= 16) {
      const unsigned char* f = data.data() + body;
      format = u16(f);
      out.channels = u16(f + 2);
      out.rate = u32(f + 4);
      bits = u16(f + 14);
      if (format == kExtensible && len >= 26) format = u16(f + 24);  // the sub-format's first two bytes
      have_fmt = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_fmt) {
        error = "data chunk before fmt chunk";
        return false;
      }
      // A zero channel count would divide by zero in the trimming below and in the callers' frame
      // counts.
      if (out.channels == 0 || out.rate == 0) {
        error = "no channels or no rate";
        return false;
      }
      const unsigned char* d = data.data() + body;
      if (format == kPcm && bits == 16) {
        out.samples.resize(len / 2);
        for (std::size_t i = 0; i < out.samples.size(); ++i) {
          // The cast to a signed type restores the sign: 8000 hex becomes -32768 and so -1.0,
          // while 7FFF hex gives just under 1.0.
          out.samples[i] = static_cast<float>(static_cast<std::int16_t>(u16(d + 2 * i))) / 32768.0f;
        }
      } else if (format == kFloat && bits == 32) {
        out.samples.resize(len / 4);
        std::memcpy(out.samples.data(), d, out.samples.size() * 4);
      } else {
        error = "unsupported sample format " + std::to_string(format) + " with " + std::to_string(bits) +
                " bits (16-bit PCM or 32-bit float only)";
        return false;
      }
      // Drops an incomplete last frame: 7 samples in stereo become 6.
      out.samples.resize(out.samples.size() - out.samples.size() % out.channels);
      return true;
    }
    // Chunks are padded to an even length: a body of 5 bytes at 20 puts the next header at 26.
    pos = body + len + (len & 1);
  }
  error = "no data chunk";
  return false;
}

}  // namespace kb_bench
