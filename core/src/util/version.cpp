#include "util/version.hpp"

#include "util/text.hpp"

namespace kestrun_broadcaster_core::util {
namespace {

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
  std::string_view s = trimmed;
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  if (const auto cut = s.find_first_of("-+"); cut != std::string_view::npos) s = s.substr(0, cut);

  Version v;
  const auto dot1 = s.find('.');
  auto major = number(s.substr(0, dot1));
  if (!major) return std::nullopt;
  v.major = *major;
  if (dot1 == std::string_view::npos) return v;
  std::string_view rest = s.substr(dot1 + 1);
  const auto dot2 = rest.find('.');
  auto minor = number(rest.substr(0, dot2));
  if (!minor) return std::nullopt;
  v.minor = *minor;
  if (dot2 == std::string_view::npos) return v;
  rest = rest.substr(dot2 + 1);
  auto patch = number(rest.substr(0, rest.find('.')));
  if (!patch) return std::nullopt;
  v.patch = *patch;
  return v;
}

}  // namespace kestrun_broadcaster_core::util
