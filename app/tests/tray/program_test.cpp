// The program's tray on a desktop of the test's own: with a tray host (a
// fake one on the desktop's bus) and without, and with the AppIndicator
// library made unloadable (a bind mount over it in a mount namespace of the
// program's own).

#include "support/child_process.hpp"
#include "support/display.hpp"
#include "support/test_support.hpp"
#include "support/tray_watcher.hpp"
#include "window_support/window_support.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <climits>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Anchored at both ends, so a window whose title only contains the name does not match.
const std::string kProgramWindow = "^Kestrun Broadcaster$";

class TrayProgramTest : public ::testing::Test {
protected:
  // Keeps the program away from the machine's real services: a local backend URL, the test's own
  // runtime folder and a sound server path inside it. A variable mapped to nullopt is left out of
  // the environment.
  std::map<std::string, std::optional<std::string>> vars() const {
    return {{"KB_BUILD_DIR", KB_BUILD_DIR},
            {"KESTRUN_BACKEND_URL", "http://127.0.0.1:9"},
            {"XDG_RUNTIME_DIR", desktop_.dir().string()},
            {"PULSE_SERVER", (desktop_.dir() / "no-pulse").string()}};
  }
  std::string log_text() const {
    return kb_test::read_file(desktop_.data_home() / "com.kestrun.broadcaster" / "logs" / "broadcaster.log");
  }
  bool log_says(const std::string& text, std::chrono::milliseconds limit = 90s) const {  // a give-up only
    return kb_test::eventually(
        [&] {
          std::error_code ec;
          // The log appears some time after the start, so a missing file means not yet. The
          // error_code form keeps a file system error from throwing out of the poll.
          if (!std::filesystem::exists(desktop_.data_home() / "com.kestrun.broadcaster" / "logs" / "broadcaster.log", ec))
            return false;
          return log_text().find(text) != std::string::npos;
        },
        limit);
  }
  // The program, with the tray library hidden when `no_library`.
  std::unique_ptr<kb_test::ChildProcess> start(std::vector<std::string> extra, bool no_library = false) {
    const std::string run = std::string(KB_SOURCE_DIR) + "/scripts/run";
    std::vector<std::string> argv;
    if (no_library) {
      char real[PATH_MAX];
      // The usual library name is a link, so it is resolved first and the mount covers the real
      // file.
      if (!realpath("/usr/lib/x86_64-linux-gnu/libayatana-appindicator3.so.1", real)) {
        throw std::runtime_error("the AppIndicator library is not installed");
      }
      // The first argument after the script becomes $0, the library, and the next $1, the run
      // script; shift drops the latter, so "$@" holds just the extra arguments. An empty device in
      // place of the library cannot be loaded, and private propagation keeps the mount out of the
      // rest of the system.
      argv = {"unshare", "--mount", "--propagation", "private", "sh", "-c",
              "lib=\"$0\"; run=\"$1\"; shift; mount --bind /dev/null \"$lib\" && exec bash \"$run\" --no-build \"$@\"",
              real, run};
      argv.insert(argv.end(), extra.begin(), extra.end());
    } else {
      argv = {"bash", run, "--no-build"};
      argv.insert(argv.end(), extra.begin(), extra.end());
    }
    kb_test::ChildProcess::Options o;
    o.env = desktop_.env(vars());
    o.output = desktop_.dir() / "app.out";
    return std::make_unique<kb_test::ChildProcess>(argv, std::move(o));
  }
  bool window_visible_now() const {
    return desktop_.run({"xdotool", "search", "--onlyvisible", "--name", kProgramWindow}).status == 0;
  }
  std::string find_window(std::chrono::milliseconds limit = 60s) const {
    return desktop_.find_visible_window(kProgramWindow, limit);
  }
  // Alt+F4 on the active window, as openbox closes it for the user.
  void close_window(const std::string& id) const {
    // A failed ASSERT in a helper leaves only the helper; the test goes on and fails at its next
    // check.
    ASSERT_TRUE(desktop_.keys_to(id, {"alt+F4"}));
  }
  bool iconic(const std::string& id) const {
    return desktop_.run({"xprop", "-id", id, "WM_STATE"}).output.find("Iconic") != std::string::npos;
  }

  // A fixture member, so it outlives the program and the host, which are locals of the test
  // bodies.
  kb_test::DisplaySession desktop_;
};

TEST_F(TrayProgramTest, TheQuitEntryQuitsTheProgram) {
  // Started before the program, so the program's first look for a host finds it.
  kb_test::FakeTrayWatcher host(desktop_.bus_address());
  auto program = start({});
  ASSERT_TRUE(log_says("core started"));
  auto item = host.wait_for_item(30s);
  ASSERT_TRUE(item);
  kb_test::TrayItemClient icon(desktop_.bus_address(), *item);
  ASSERT_TRUE(log_says("tray: created=true host_available=true"));
  auto nodes = icon.menu();
  ASSERT_EQ(nodes.size(), 4u);
  ASSERT_EQ(nodes[3].label, "Quit");
  icon.click(nodes[3].id);
  // Quitting from the menu has to end the process by itself with status 0; nothing here stops it.
  EXPECT_EQ(program->wait(20s), 0);
  EXPECT_NE(log_text().find("quit requested"), std::string::npos);
}

TEST_F(TrayProgramTest, StartedMinimisedWithAnIconAndAHostTheWindowStaysHidden) {
  kb_test::FakeTrayWatcher host(desktop_.bus_address());
  auto program = start({"--minimized"});
  ASSERT_TRUE(log_says("tray: created=true host_available=true"));
  // A window shown a little after the start is caught too; the wait itself
  // proves nothing about the start.
  std::this_thread::sleep_for(500ms);  // nothing may show in this time
  // Whatever the program mapped until now has reached the screen.
  desktop_.sync_window_manager();
  // The window manager has been synchronised first, so a window mapped during the pause would
  // already be visible to the search.
  EXPECT_FALSE(window_visible_now());
  program->stop();
}

TEST_F(TrayProgramTest, StartedMinimisedWithoutAHostTheFirstProbeShowsTheWindow) {
  auto program = start({"--minimized"});
  ASSERT_TRUE(log_says("tray: created=true host_available=false"));
  // With no host the icon cannot be seen, so a window left hidden would be out of reach.
  EXPECT_FALSE(find_window().empty());
  program->stop();
}

TEST_F(TrayProgramTest, WithoutTheLibraryTheProgramWarnsRunsOnAndAClosedWindowIsMinimised) {
  kb_test::FakeTrayWatcher host(desktop_.bus_address());
  auto program = start({}, true);
  ASSERT_TRUE(log_says("no tray icon: "));
  const std::string said = log_text();
  const auto line = said.find("no tray icon: ");
  // Cuts out the one log line from its marker up to the line break, so both texts below must stand
  // in the same warning.
  const std::string warning = said.substr(line, said.find('\n', line) - line);
  EXPECT_NE(warning.find("libayatana-appindicator3.so.1"), std::string::npos) << warning;
  EXPECT_NE(warning.find("; closing the window will minimise it"), std::string::npos) << warning;
  EXPECT_NE(said.find(" warning kestrun_broadcaster_app: no tray icon: "), std::string::npos);
  ASSERT_TRUE(log_says("tray: created=false host_available=true"));
  // The host is present and was found, so an empty list comes from the missing icon and not from a
  // missing host.
  EXPECT_TRUE(host.items().empty());

  const std::string id = find_window();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(log_says("core started"));
  close_window(id);
  EXPECT_TRUE(kb_test::eventually([&] { return iconic(id); }, 60s));
  // Signal 0 delivers nothing and only tests that the process still exists: the close minimised
  // the window and did not end the program.
  EXPECT_EQ(::kill(program->pid(), 0), 0);
  program->stop();
}

TEST_F(TrayProgramTest, WithoutTheLibraryAProgramStartedMinimisedIsShownDespiteTheHost) {
  kb_test::FakeTrayWatcher host(desktop_.bus_address());
  auto program = start({"--minimized"}, true);
  ASSERT_TRUE(log_says("tray: created=false host_available=true"));
  // A host alone is not enough to stay hidden; it needs the icon too, and created is false here.
  EXPECT_FALSE(find_window().empty());
  program->stop();
}

TEST_F(TrayProgramTest, WithoutASessionBusEveryProbeAnswersFalseAndAMinimisedStartIsShown) {
  auto env = vars();
  // Replaces the desktop's own bus address with nothing, so the program starts without any session
  // bus.
  env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
  kb_test::ChildProcess::Options o;
  o.env = desktop_.env(env);
  o.output = desktop_.dir() / "app.out";
  // The program itself: scripts/run would give it a bus of its own.
  kb_test::ChildProcess program({std::string(KB_BUILD_DIR) + "/app/kestrun-broadcaster-app", "--minimized"},
                                std::move(o));
  ASSERT_TRUE(log_says("host_available=false"));
  // Covers the whole log so far, so no earlier probe may have said true either.
  EXPECT_EQ(log_text().find("host_available=true"), std::string::npos);
  EXPECT_FALSE(find_window().empty());
  EXPECT_EQ(::kill(program.pid(), 0), 0);
  program.stop();
}

}  // namespace
