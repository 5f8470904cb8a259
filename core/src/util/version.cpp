#include "util/version.hpp"

#include "util/text.hpp"

#include <algorithm>

namespace kestrun_broadcaster_core::util {
namespace {

// Far above any real release: a version that is read is short and plain
// enough to be shown and logged as it came.
constexpr std::size_t kMaxVersionChars = 64;
// What follows the numbers: a pre-release or build suffix, or parts past the
// third.
constexpr std::size_t kMaxSuffixChars = 32;

bool suffix_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+';
}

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
  // Unicode white space, as everywhere else a text is trimmed.
  const std::string trimmed = trim_unicode(text);
  if (trimmed.size() > kMaxVersionChars) return std::nullopt;
  std::string_view s = trimmed;
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  std::string_view suffix;
  if (const auto cut = s.find_first_of("-+"); cut != std::string_view::npos) {
    suffix = s.substr(cut);
    s = s.substr(0, cut);
  }

  Version v;
  std::string_view extra;  // from a third dot on: unread, but held to the suffix's rule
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
      const auto dot3 = rest.find('.');
      auto patch = number(rest.substr(0, dot3));
      if (!patch) return std::nullopt;
      v.patch = *patch;
      if (dot3 != std::string_view::npos) extra = rest.substr(dot3);
    }
  }
  if (extra.size() + suffix.size() > kMaxSuffixChars) return std::nullopt;
  if (!std::all_of(extra.begin(), extra.end(), suffix_char) || !std::all_of(suffix.begin(), suffix.end(), suffix_char)) {
    return std::nullopt;
  }
  return v;
}

}  // namespace kestrun_broadcaster_core::util
