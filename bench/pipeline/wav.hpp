#pragma once
// A small WAV reader for the pipeline benchmark: 16-bit PCM or 32-bit float,
// any rate and channel count, returned as interleaved 32-bit float.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kb_bench {

struct WavAudio {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  std::vector<float> samples;  // interleaved
};

// Reads the file; on failure returns false with a reason in `error`.
bool read_wav(const std::filesystem::path& path, WavAudio& out, std::string& error);

}  // namespace kb_bench
