#include "support/display.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace kb_test {

namespace fs = std::filesystem;

DisplaySession::DisplaySession() : home_(dir_.path() / "home") {
  for (const auto& d : {home_, home_ / ".local" / "share", home_ / ".config", home_ / ".cache", dir_.path() / "run"}) {
    fs::create_directories(d);
  }
  ::chmod((dir_.path() / "run").c_str(), 0700);

  // Xvfb picks a free display number itself and writes it to the descriptor.
  ChildProcess::Options xopts;
  xopts.pipe_stdout = true;
  xopts.output = dir_.path() / "xvfb.log";
  xvfb_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{find_program("Xvfb").string(), "-displayfd", "1", "-screen", "0", "1280x1024x24",
                               "-nolisten", "tcp", "-noreset"},
      std::move(xopts));
  const std::string number = xvfb_->read_line(std::chrono::seconds(60));
  if (number.empty()) throw std::runtime_error("Xvfb did not name its display");
  display_ = ":" + number;

  bus_ = std::make_unique<DbusDaemon>(dir_.path());

  ChildProcess::Options wopts;
  wopts.env = env();
  wopts.output = dir_.path() / "openbox.log";
  wm_ = std::make_unique<ChildProcess>(std::vector<std::string>{find_program("openbox").string(), "--sm-disable"},
                                       std::move(wopts));
  // The window manager is there once it has announced itself on the root window.
  const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    auto probe = run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
    if (probe.status == 0 && probe.output.find("window id") != std::string::npos) break;
    if (std::chrono::steady_clock::now() > due) throw std::runtime_error("openbox did not start on " + display_);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling pace; the loop ends on the announcement
  }
}

DisplaySession::~DisplaySession() {
  wm_.reset();
  bus_.reset();
  xvfb_.reset();
}

void DisplaySession::sync_window_manager() const {
  // openbox answers its requests in the order they reach it, and a change of
  // the number of desktops is one whose answer shows on the root window:
  // once the new number is there, every earlier request has been handled.
  const auto desktops = [this] {
    auto r = run({"xdotool", "get_num_desktops"});
    return r.status == 0 ? std::atoi(r.output.c_str()) : -1;
  };
  const int now = desktops();
  if (now < 1) throw std::runtime_error("no number of desktops on " + display_);
  const int next = now == 1 ? 2 : now - 1;
  if (run({"xdotool", "set_num_desktops", std::to_string(next)}).status != 0) {
    throw std::runtime_error("cannot ask the window manager for " + std::to_string(next) + " desktops");
  }
  if (!eventually([&] { return desktops() == next; }, std::chrono::seconds(30))) {
    throw std::runtime_error("the window manager on " + display_ + " did not answer");
  }
}

std::vector<std::string> DisplaySession::env(const std::map<std::string, std::optional<std::string>>& extra) const {
  std::map<std::string, std::optional<std::string>> changes = {
      {"DISPLAY", display_},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"HOME", home_.string()},
      {"XDG_RUNTIME_DIR", (dir_.path() / "run").string()},
      {"XDG_DATA_HOME", (home_ / ".local" / "share").string()},
      {"XDG_CONFIG_HOME", (home_ / ".config").string()},
      {"XDG_CACHE_HOME", (home_ / ".cache").string()},
      {"XAUTHORITY", std::nullopt},
      {"GDK_BACKEND", "x11"},
      {"NO_AT_BRIDGE", "1"},
      // A program on a test desktop never reaches the real release site or
      // statistics service; tests of those point them at loopback fakes.
      {"KESTRUN_BROADCASTER_RELEASE_URL", "off"},
      {"KESTRUN_BROADCASTER_USAGE_STATS", "off"},
  };
  if (bus_) changes["DBUS_SESSION_BUS_ADDRESS"] = bus_->address();
  for (const auto& [k, v] : extra) changes[k] = v;
  return environment_with(changes);
}

RunResult DisplaySession::run(std::vector<std::string> argv, std::chrono::milliseconds limit) const {
  return run_program(std::move(argv), env(), std::nullopt, limit);
}

std::string DisplaySession::find_visible_window(const std::string& name, std::chrono::milliseconds limit) const {
  const auto due = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto found = run({"xdotool", "search", "--onlyvisible", "--name", name});
    if (found.status == 0 && !found.output.empty()) return found.output.substr(0, found.output.find('\n'));
    if (std::chrono::steady_clock::now() > due) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // polling pace; the loop ends on a window found
  }
}

bool DisplaySession::keys_to(const std::string& id, const std::vector<std::string>& keys) const {
  if (run({"xdotool", "windowactivate", "--sync", id}).status != 0) return false;
  const bool focused = eventually(
      [&] {
        const auto focus = run({"xdotool", "getwindowfocus"});
        return focus.status == 0 && focus.output.substr(0, focus.output.find('\n')) == id;
      },
      std::chrono::seconds(60));
  if (!focused) return false;
  std::vector<std::string> argv = {"xdotool", "key", "--clearmodifiers"};
  argv.insert(argv.end(), keys.begin(), keys.end());
  return run(argv).status == 0;
}

}  // namespace kb_test
