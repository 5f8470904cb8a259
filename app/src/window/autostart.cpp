// Start at login is the desktop's own autostart entry, so the desktop's
// settings show and switch it; every value written into the entry is escaped,
// since the program's path may hold any character.

#include "window/autostart.hpp"

#include "platform/platform.hpp"
#include "util/atomic_write.hpp"
#include "util/file_reader.hpp"
#include "util/fs_ops.hpp"

#include <glib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

namespace kestrun_broadcaster_app::window {

namespace kb = kestrun_broadcaster_core;

namespace {

// Switches start at login by writing or deleting one desktop entry, and tells whether it is on by
// reading that entry back. An object holds just two paths fixed at construction, so a change the
// desktop makes to the entry shows at the next query. Switching on escapes the executable's path
// twice, first for the Exec line and then for the entry file. An empty or relative XDG_CONFIG_HOME
// is passed over for HOME, and an empty HOME for GLib's answer.
std::filesystem::path user_config_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) return xdg;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : g_get_home_dir()) / ".config";
}

// An unreadable link gives an empty path, which `set(true)` refuses; querying and switching off
// work without it.
std::filesystem::path running_executable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe;
}

// A string value of a desktop entry: backslashes and line ends escaped.
std::string entry_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

// A missing key matches nothing. g_strstrip trims in place and returns the same pointer, so `raw`
// can still be freed; case is ignored, so "True" matches "true".
bool key_says(GKeyFile* file, const char* key, const char* value) {
  gchar* raw = g_key_file_get_value(file, G_KEY_FILE_DESKTOP_GROUP, key, nullptr);
  if (!raw) return false;
  const bool same = g_ascii_strcasecmp(g_strstrip(raw), value) == 0;
  g_free(raw);
  return same;
}

}  // namespace

Autostart::Autostart() : Autostart(user_config_dir(), running_executable()) {}

Autostart::Autostart(std::filesystem::path config_dir, std::filesystem::path executable)
    : entry_(std::move(config_dir) / "autostart" / (std::string(kb::platform::kAppIdentifier) + ".desktop")),
      executable_(std::move(executable)) {}

std::string Autostart::exec_argument(const std::string& arg) {
  // A percent sign alone needs no quotes: /opt/50%/app becomes /opt/50%%/app. An empty argument
  // does, or it would vanish from the line.
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  const bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string::npos;
  std::string out;
  for (char c : arg) {
    if (c == '%') {
      out += "%%";  // a literal percent, not a field code
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  return quote ? "\"" + out + "\"" : out;
}

std::string Autostart::entry_text(const std::filesystem::path& executable) {
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Version=1.0\n";
  text += "Name=Kestrun Broadcaster\n";
  // The order matters: /opt/a$b is first quoted as "/opt/a\$b", then the file's layer doubles the
  // backslash to "/opt/a\\$b", and a reader undoes the two in reverse. The option is added outside
  // the quotes to stay an argument of its own.
  text += "Exec=" + entry_value(exec_argument(executable.string()) + " --minimized") + "\n";
  text += "Terminal=false\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

kb::util::Result<bool, std::string> Autostart::enabled() const {
  kb::util::FileReadRules rules;
  rules.max_bytes = 64 * 1024;
  auto read = kb::util::read_file(entry_, rules);
  if (!read) {
    const auto& e = read.error();
    if (e.kind == kb::util::FileReadError::Kind::NotFound) return false;
    // A file where the folder should be: no entry can be there.
    if (e.kind == kb::util::FileReadError::Kind::Io && e.error == ENOTDIR) return false;
    return kb::util::err(entry_.string() + ": " + e.message());
  }
  GKeyFile* file = g_key_file_new();
  GError* error = nullptr;
  const auto& bytes = read.value().bytes;
  if (!g_key_file_load_from_data(file, bytes.data(), bytes.size(), G_KEY_FILE_NONE, &error)) {
    std::string text = entry_.string() + ": " + (error ? error->message : "unreadable");
    if (error) g_error_free(error);
    g_key_file_free(file);
    return kb::util::err(std::move(text));
  }
  // Either key alone switches the entry off; with neither present it counts as on.
  const bool off = key_says(file, "Hidden", "true") || key_says(file, "X-GNOME-Autostart-enabled", "false");
  g_key_file_free(file);
  return !off;
}

kb::util::Result<void, std::string> Autostart::set(bool on) const {
  if (on) {
    if (executable_.empty()) return kb::util::err(std::string("the running program's path is unknown"));
    // Replaces the whole entry, so a Hidden=true set by the desktop goes and `enabled` answers
    // true again.
    auto written = kb::util::atomic_write(entry_, entry_text(executable_), true);
    if (!written) return kb::util::err(entry_.string() + ": " + written.error().message());
    return {};
  }
  // An entry or folder that is already missing counts as success, so switching off twice is
  // harmless.
  if (kb::util::fs_ops().unlink(entry_.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
    return kb::util::err(entry_.string() + ": " + std::strerror(errno));
  }
  return {};
}

}  // namespace kestrun_broadcaster_app::window
