#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>

namespace kestrun_broadcaster_core::util {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const Version&) const = default;
};

// "v1.2.3-beta" → 1.2.3; nothing when the text is not a version. What
// follows the numbers (a suffix after "-" or "+", parts after a third dot)
// is ignored but must be short (32 characters) and only ASCII letters,
// digits, dots, hyphens and plus signs; the whole at most 64 characters.
std::optional<Version> parse_version(std::string_view text);

}  // namespace kestrun_broadcaster_core::util
