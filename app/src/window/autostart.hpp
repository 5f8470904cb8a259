#pragma once
// Start at login: the desktop's autostart entry for the program, a
// ".desktop" file in the user's autostart folder that starts the running
// executable with "--minimized". On means the entry is there and not
// switched off by the desktop (Hidden=true, X-GNOME-Autostart-enabled=false).
// A failure is the system's error text.

#include "util/result.hpp"

#include <filesystem>
#include <string>

namespace kestrun_broadcaster_app::window {

class Autostart {
public:
  // The user's configuration folder ($XDG_CONFIG_HOME, else ~/.config) and
  // the running executable.
  Autostart();
  Autostart(std::filesystem::path config_dir, std::filesystem::path executable);

  const std::filesystem::path& entry_path() const { return entry_; }

  kestrun_broadcaster_core::util::Result<bool, std::string> enabled() const;
  kestrun_broadcaster_core::util::Result<void, std::string> set(bool on) const;

  // The entry's text for `executable`.
  static std::string entry_text(const std::filesystem::path& executable);
  // One argument of an Exec line, quoted as desktop entries require, before
  // the file's own escaping of backslashes.
  static std::string exec_argument(const std::string& arg);

private:
  std::filesystem::path entry_;
  std::filesystem::path executable_;
};

}  // namespace kestrun_broadcaster_app::window
