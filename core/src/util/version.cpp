#include "util/version.hpp"

#include "util/text.hpp"

namespace kestrun_broadcaster_core::util {
namespace {

// Far above any real release, build suffix and all; a bound only so that a
// text from a peer is never trimmed or scanned at any length.
constexpr std::size_t kMaxVersionChars = 256;
// A version in a log line, an error's detail or the window: room for a
// pre-release and a build suffix naming a whole commit.
constexpr std::size_t kShownVersionChars = 80;

std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  if (longer_than(text, kMaxVersionChars)) return std::nullopt;
  // Unicode white space, as everywhere else a text is trimmed.
  const std::string trimmed = trim_unicode(text);
  if (has_control_character(trimmed)) return std::nullopt;
  std::string_view s = trimmed;
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  // A pre-release or build suffix says nothing about the order we need.
  if (const auto cut = s.find_first_of("-+"); cut != std::string_view::npos) s = s.substr(0, cut);

  Version v;
  const auto dot1 = s.find('.');
  auto major = number(s.substr(0, dot1));
  if (!major) return std::nullopt;
  v.major = *major;
  if (dot1 != std::string_view::npos) {
    std::string_view rest = s.substr(dot1 + 1);
    const auto dot2 = rest.find('.');
    auto minor = number(rest.substr(0, dot2));
    if (!minor) return std::nullopt;
    v.minor = *minor;
    if (dot2 != std::string_view::npos) {
      rest = rest.substr(dot2 + 1);
      // Whatever follows a third dot is not read.
      auto patch = number(rest.substr(0, rest.find('.')));
      if (!patch) return std::nullopt;
      v.patch = *patch;
    }
  }
  return v;
}

std::string shown_version(std::string_view text) { return cut_for_log(sanitize_line(text), kShownVersionChars); }

}  // namespace kestrun_broadcaster_core::util
