/*
 * Asks the system for its host name, home directory and os-release text, and turns each answer
 * into a value for the core's options. The probes pass what they got to the `_from` functions,
 * which hold the rules. A failed probe goes in as an empty value, so the fallbacks are chosen in
 * one place. The system label takes two steps: the text is parsed into an `OsInfo`, then that is
 * worded. Nothing is cached, so a later call can give another answer.
 */
#include "platform/platform.hpp"

#include "util/text.hpp"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace kestrun_broadcaster_core::platform {

namespace {

// The value is copied because a later change to the environment may invalidate the pointer. A
// variable set to nothing gives an empty string, not nullopt, so callers must check for both.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::filesystem::path> home_dir() {
  if (auto home = env("HOME"); home && !home->empty()) return std::filesystem::path(*home);
  // No usable HOME: ask the user database, as a login shell would.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // `sysconf` gives -1 when the system states no limit; the fixed size then serves.
  // `found->pw_dir` will point into this buffer, so it must live until the path is built.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // A user without an entry also returns 0, but with `found` null, so both are tested.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_dir != nullptr &&
      found->pw_dir[0] != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

// Deletes each occurrence of `what`, putting nothing in its place. The scan runs once over the
// original text, so a match formed by the joining stays: "lilinuxnux" without "linux" gives
// "linux". `what` must not be empty, or `pos` would never advance.
void replace_all(std::string& s, std::string_view what) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = s.find(what, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    pos = hit + what.size();
  }
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// One os-release value: quotes removed, backslash escapes resolved.
std::string unquote(std::string_view v) {
  // The length test keeps a lone quote from being taken as both the opening and the closing one.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    const char q = v.front();
    v = v.substr(1, v.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      // Only double quotes give the backslash a meaning. One at the very end has nothing to escape
      // and is kept.
      if (q == '"' && v[i] == '\\' && i + 1 < v.size()) ++i;
      out.push_back(v[i]);
    }
    return out;
  }
  return std::string(v);
}

std::optional<OsInfo::Semantic> semantic(std::string_view text) {
  std::uint64_t parts[3] = {0, 0, 0};
  std::size_t n = 0;
  std::size_t i = 0;
  while (true) {
    if (n == 3) return std::nullopt;
    const std::size_t start = i;
    std::uint64_t value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Checked before multiplying: at this bound `value * 10 + 9` still fits in 64 bits.
      if (value > (UINT64_MAX - 9) / 10) return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
      ++i;
    }
    if (i == start) return std::nullopt;
    parts[n++] = value;
    if (i == text.size()) break;
    if (text[i] != '.') return std::nullopt;
    ++i;
  }
  return OsInfo::Semantic{parts[0], parts[1], parts[2]};
}

std::string semantic_text(const OsInfo::Semantic& s) {
  return std::to_string(s.major) + "." + std::to_string(s.minor) + "." + std::to_string(s.patch);
}

std::string version_display(const OsInfo::Version& v) {
  if (const auto* s = std::get_if<OsInfo::Semantic>(&v)) return semantic_text(*s);
  if (const auto* c = std::get_if<OsInfo::Custom>(&v)) return c->text;
  if (std::holds_alternative<OsInfo::Rolling>(v)) return "Rolling Release";
  return "Unknown";
}

// A file that cannot be opened looks the same as an empty one, which `os_label` relies on to try
// its second path.
std::string read_small_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string device_name_from(std::string_view host_name) {
  std::string name = util::trim_unicode(host_name);
  if (name.empty()) return "unknown";
  return name;
}

std::filesystem::path data_dir_from(const std::optional<std::string>& xdg_data_home,
                                    const std::optional<std::filesystem::path>& home) {
  std::filesystem::path base;
  // An empty variable makes an empty path, which is not absolute, so it is passed over like a
  // relative one.
  if (xdg_data_home && std::filesystem::path(*xdg_data_home).is_absolute()) {
    base = *xdg_data_home;
  } else if (home) {
    base = *home / ".local" / "share";
  } else {
    base = ".";
  }
  return base / kAppIdentifier;
}

std::string os_label_from(const OsInfo& info) {
  switch (info.family) {
    case OsInfo::Family::MacOs:
      if (const auto* s = std::get_if<OsInfo::Semantic>(&info.version)) {
        // A zero minor is left out, and the patch always is: 13.6.1 gives "macos 13.6", 14.0.1
        // gives "macos 14".
        if (s->minor != 0) return "macos " + std::to_string(s->major) + "." + std::to_string(s->minor);
        return "macos " + std::to_string(s->major);
      }
      return "macos " + version_display(info.version);
    case OsInfo::Family::Windows:
      // The build number is the third part, so 10.0.22631 gives "windows 11"; a version that is
      // not semantic falls to "windows 10".
      if (const auto* s = std::get_if<OsInfo::Semantic>(&info.version); s && s->patch >= 22000) return "windows 11";
      return "windows 10";
    case OsInfo::Family::Linux:
      break;
  }
  // "Debian GNU/Linux" with 12.0.0 becomes "debian " after the removals, then "linux debian
  // 12.0.0". Splitting into words below closes the gaps that the removals leave.
  std::string name = util::ascii_lower(info.type_name);
  replace_all(name, "gnu/");
  replace_all(name, "linux");
  std::string label = "linux";
  std::size_t i = 0;
  while (i < name.size()) {
    while (i < name.size() && is_ascii_space(name[i])) ++i;
    const std::size_t start = i;
    while (i < name.size() && !is_ascii_space(name[i])) ++i;
    if (i > start) label += " " + name.substr(start, i - start);
  }
  // Stays empty for a rolling or unknown version, so "Arch Linux" ends as "linux arch".
  std::string version;
  if (const auto* s = std::get_if<OsInfo::Semantic>(&info.version)) version = semantic_text(*s);
  else if (const auto* c = std::get_if<OsInfo::Custom>(&info.version)) version = c->text;
  if (!version.empty()) label += " " + version;
  return label;
}

OsInfo os_info_from_os_release(std::string_view content) {
  std::optional<std::string> name;
  std::optional<std::string> version_id;
  std::optional<std::string> build_id;
  std::size_t pos = 0;
  while (pos < content.size()) {
    std::size_t end = content.find('\n', pos);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = util::trim_ascii(content.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.front() == '#') continue;
    // Splits at the first "=", so the value may hold more of them. When a key is repeated, its
    // last line wins.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    std::string value = unquote(line.substr(eq + 1));
    if (key == "NAME") name = std::move(value);
    else if (key == "VERSION_ID") version_id = std::move(value);
    else if (key == "BUILD_ID") build_id = std::move(value);
  }
  OsInfo info;
  info.family = OsInfo::Family::Linux;
  info.type_name = name && !name->empty() ? *name : "Linux";
  // An empty VERSION_ID counts as missing, so BUILD_ID is still looked at.
  if (version_id && !version_id->empty()) {
    if (auto s = semantic(*version_id)) info.version = *s;
    else info.version = OsInfo::Custom{*version_id};
  } else if (build_id && *build_id == "rolling") {
    info.version = OsInfo::Rolling{};
  }
  return info;
}

std::string device_name() {
  struct utsname u {};
  // The empty name turns into "unknown" there.
  if (uname(&u) != 0) return device_name_from({});
  return device_name_from(u.nodename);
}

std::filesystem::path default_data_dir() { return data_dir_from(env("XDG_DATA_HOME"), home_dir()); }

std::string os_label() {
  std::string content = read_small_file("/etc/os-release");
  if (content.empty()) content = read_small_file("/usr/lib/os-release");
  return os_label_from(os_info_from_os_release(content));
}

}  // namespace kestrun_broadcaster_core::platform
