// The program on a desktop of the test's own: one instance per session, and
// the autostart entry launched the way the desktop launches it.

#include "window/autostart.hpp"

#include "support/child_process.hpp"
#include "support/display.hpp"
#include "support/tray_watcher.hpp"
#include "window_support/window_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <optional>
#include <memory>
#include <sstream>
#include <thread>

namespace {

namespace app = kestrun_broadcaster_app;
using namespace std::chrono_literals;

const std::string kProgramWindow = "^Kestrun Broadcaster$";

class ProgramTest : public ::testing::Test {
protected:
  std::filesystem::path program() const {
    return std::filesystem::path(KB_BUILD_DIR) / "app" / "kestrun-broadcaster-app";
  }
  std::map<std::string, std::optional<std::string>> vars() const {
    // Nothing leaves the machine: the radio backend is a closed loopback port.
    return {{"KESTRUN_BACKEND_URL", "http://127.0.0.1:9"}, {"PULSE_SERVER", (desktop_.dir() / "no-pulse").string()}};
  }
  std::unique_ptr<kb_test::ChildProcess> launch(std::vector<std::string> args,
                                                std::map<std::string, std::optional<std::string>> extra = {}) {
    std::vector<std::string> argv = {program().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = vars();
    for (auto& [k, v] : extra) env[k] = v;
    kb_test::ChildProcess::Options o;
    o.env = desktop_.env(env);
    o.output = desktop_.dir() / ("launch" + std::to_string(launches_++) + ".out");
    return std::make_unique<kb_test::ChildProcess>(argv, std::move(o));
  }
  std::string read_log() const {
    std::ifstream in(desktop_.data_home() / "com.kestrun.broadcaster" / "logs" / "broadcaster.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool wait_for_log(const std::string& text, std::chrono::milliseconds limit = 90s) const {  // a give-up only
    return kb_test::eventually([&] { return read_log().find(text) != std::string::npos; }, limit);
  }
  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // The visible window's id, waiting up to `limit`; empty when none shows.
  std::string visible_window(std::chrono::seconds limit = 90s) const {  // a give-up only
    return desktop_.find_visible_window(kProgramWindow, limit);
  }
  bool window_active(const std::string& id, std::chrono::milliseconds limit = 10s) const {
    const auto due = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto active = desktop_.run({"xdotool", "getactivewindow"});
      if (active.status == 0 && active.output.substr(0, active.output.find('\n')) == id) return true;
      if (std::chrono::steady_clock::now() > due) return false;
      std::this_thread::sleep_for(100ms);  // polling pace; the loop ends on the active window
    }
  }

  kb_test::DisplaySession desktop_;
  int launches_ = 0;
};

TEST_F(ProgramTest, FiveLaunchesAtOnceLeaveOneInstanceWithItsWindowInFront) {
  std::vector<std::unique_ptr<kb_test::ChildProcess>> all;
  for (int i = 0; i < 5; ++i) {
    all.push_back(launch(i % 2 == 0 ? std::vector<std::string>{"--minimized"} : std::vector<std::string>{}));
  }
  // Four of them hand over and end with 0; one runs on.
  std::vector<bool> ended(all.size(), false);
  std::size_t done = 0;
  const auto due = std::chrono::steady_clock::now() + 60s;
  while (done < 4 && std::chrono::steady_clock::now() < due) {
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (ended[i]) continue;
      try {
        EXPECT_EQ(all[i]->wait(20ms), 0) << "launch " << i;
        ended[i] = true;
        ++done;
      } catch (const std::exception&) {
      }
    }
  }
  ASSERT_EQ(done, 4u);
  kb_test::ChildProcess* running = nullptr;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (!ended[i]) {
      running = all[i].get();
      continue;
    }
    // Not a line, not even on standard output.
    std::ifstream said(desktop_.dir() / ("launch" + std::to_string(i) + ".out"));
    std::stringstream text;
    text << said.rdbuf();
    EXPECT_EQ(text.str(), "") << "launch " << i;
  }
  ASSERT_NE(running, nullptr);
  ASSERT_TRUE(wait_for_log("core started"));
  // Only the instance wrote its start.
  EXPECT_EQ(count(read_log(), "starting: backend="), 1u) << read_log();

  // The launches that handed over have shown the window. Minimised, it comes
  // forward again for a later launch, minimised too.
  const std::string shown = visible_window();
  ASSERT_FALSE(shown.empty()) << "the window never showed";
  ASSERT_EQ(desktop_.run({"xdotool", "windowminimize", "--sync", shown}).status, 0);
  auto late = launch({"--minimized"});
  EXPECT_EQ(late->wait(60s), 0);
  const std::string id = visible_window();
  ASSERT_FALSE(id.empty()) << "the running window did not come forward";
  EXPECT_TRUE(window_active(id));
  EXPECT_EQ(count(read_log(), "starting: backend="), 1u);
  EXPECT_EQ(count(desktop_.run({"xdotool", "search", "--name", kProgramWindow}).output, "\n"), 1u);
  running->stop();
}

TEST_F(ProgramTest, WithoutASessionBusTheProgramWarnsAndRunsUnguarded) {
  auto p = launch({}, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (desktop_.dir() / "no-bus").string()}});
  ASSERT_TRUE(wait_for_log("running without the single-instance guard: ")) << read_log();
  EXPECT_NE(read_log().find(" warning kestrun_broadcaster_app: running without the single-instance guard"),
            std::string::npos)
      << read_log();
  EXPECT_FALSE(visible_window().empty());
  ASSERT_TRUE(wait_for_log("core started"));
  p->stop();
}

TEST_F(ProgramTest, TheAutostartEntryStartsTheProgramHiddenOrBringsTheRunningOneForward) {
  // A desktop with a tray host: the icon stands in for the hidden window.
  kb_test::FakeTrayWatcher tray_host(desktop_.bus_address());
  const app::window::Autostart autostart(desktop_.home() / ".config", program());
  ASSERT_TRUE(autostart.set(true));
  auto env = vars();
  // The program would hold gio's output open: it writes elsewhere.
  const std::vector<std::string> gio_launch = {"bash", "-c", "gio launch \"$0\" >/dev/null 2>&1",
                                               autostart.entry_path().string()};
  const auto launched = kb_test::run_program(gio_launch, desktop_.env(env), std::nullopt, 60s);
  ASSERT_EQ(launched.status, 0);
  ASSERT_TRUE(wait_for_log("core started"));
  ASSERT_TRUE(wait_for_log("tray: created=true host_available=true"));
  // The program runs detached from gio: the owner of the instance's name is it.
  auto owner = desktop_.run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                             "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                             "com.kestrun.broadcaster"});
  ASSERT_EQ(owner.status, 0) << owner.output;
  const auto digits = owner.output.find("uint32 ");  // "(uint32 1234,)"
  ASSERT_NE(digits, std::string::npos) << owner.output;
  const int first = std::stoi(owner.output.substr(digits + 7));
  // Ended however the test ends.
  struct Ender {
    int pid;
    ~Ender() {
      if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
    }
  } ender{first};
  EXPECT_NE(read_log().find("starting: "), std::string::npos);
  // A window shown a little after the start is caught too; the wait itself
  // proves nothing about the start.
  std::this_thread::sleep_for(500ms);  // nothing may show in this time
  // Whatever the program mapped until now has reached the screen.
  desktop_.sync_window_manager();
  EXPECT_EQ(desktop_.run({"xdotool", "search", "--onlyvisible", "--name", kProgramWindow}).status, 1)
      << "started by the entry, the window stays hidden";

  // Launched again while it runs: the window comes forward.
  const auto again = kb_test::run_program(gio_launch, desktop_.env(env), std::nullopt, 60s);
  ASSERT_EQ(again.status, 0);
  EXPECT_FALSE(visible_window().empty());
  EXPECT_EQ(count(read_log(), "starting: backend="), 1u);
  ::kill(first, SIGTERM);
  EXPECT_TRUE(wait_for_log("shutting down the core"));
}

}  // namespace
