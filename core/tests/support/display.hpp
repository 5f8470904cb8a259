#pragma once
// A desktop of the test's own for the window's tests: a virtual X display
// (Xvfb), a window manager (openbox, so that windows are placed, sized and
// iconified as on a real desktop), a private session bus, and HOME and the
// XDG directories in a temporary directory. Nothing here skips: a peer that
// cannot be started throws, and the test fails.

#include "support/child_process.hpp"
#include "support/dbus_session.hpp"
#include "support/test_support.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kb_test {

class DisplaySession {
public:
  DisplaySession();
  ~DisplaySession();
  DisplaySession(const DisplaySession&) = delete;
  DisplaySession& operator=(const DisplaySession&) = delete;

  const std::string& display() const { return display_; }  // ":N"
  const std::string& bus_address() const { return bus_->address(); }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // The XDG data directory the program's data and logs go to.
  std::filesystem::path data_home() const { return home_ / ".local" / "share"; }

  // The environment a program on this desktop runs with: DISPLAY, the bus,
  // HOME and XDG; `extra` applied last (a nullopt value unsets).
  std::vector<std::string> env(const std::map<std::string, std::optional<std::string>>& extra = {}) const;
  // Runs a tool (xdotool, xprop, import) against the display; its stdout.
  RunResult run(std::vector<std::string> argv, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // The id of the first visible window whose name matches `name` (a regular
  // expression), as soon as one is shown; empty when none is by `limit`.
  // xdotool's own --sync gives up with an X error when a window it is
  // reading goes away meanwhile, as windows do while a program starts; this
  // searches again instead.
  std::string find_visible_window(const std::string& name,
                                  std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // Returns once the window manager has handled every request that reached
  // the display before the call: a window a program mapped before it is then
  // shown, one that is not shown was never mapped. Throws when the window
  // manager does not answer.
  void sync_window_manager() const;
  // Activates window `id`, waits until it holds the input focus and types
  // `keys` (xdotool's names, "alt+F4") as a user would; false when a step
  // fails. Keys go where the focus is, and just after an activation that may
  // still be the window before.
  bool keys_to(const std::string& id, const std::vector<std::string>& keys) const;

private:
  TempDir dir_;
  std::filesystem::path home_;
  std::string display_;
  std::unique_ptr<ChildProcess> xvfb_;
  std::unique_ptr<DbusDaemon> bus_;
  std::unique_ptr<ChildProcess> wm_;
};

}  // namespace kb_test
