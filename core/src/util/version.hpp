#pragma once

#include <cstdint>
#include <optional>
#include <string>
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
// is ignored, whatever it holds; the whole text is at most 256 characters
// and holds no control character. So a version that is read may still
// carry any other text in its suffix: show it with `shown_version`.
std::optional<Version> parse_version(std::string_view text);

// A version text for a log line, an error's detail or the window: one line
// (`sanitize_line`), at most 80 characters, a longer one cut with the count
// of what was left off (`cut_for_log`).
std::string shown_version(std::string_view text);

}  // namespace kestrun_broadcaster_core::util
