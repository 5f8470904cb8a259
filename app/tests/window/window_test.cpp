// The program itself on a desktop of the test's own (Xvfb, openbox, a
// private session bus), started as the README says: `scripts/run --no-build`.

#include "support/child_process.hpp"
#include "support/display.hpp"
#include "support/tray_watcher.hpp"
#include "window_support/window_support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>

namespace {

using namespace std::chrono_literals;

const std::string kWindowTitle = "^Kestrun Broadcaster$";

class WindowTest : public ::testing::Test {
protected:
  std::map<std::string, std::optional<std::string>> app_vars() const {
    return {{"KB_BUILD_DIR", KB_BUILD_DIR},
            // Nothing leaves the machine: the radio backend is a closed loopback port.
            {"KESTRUN_BACKEND_URL", "http://127.0.0.1:9"},
            {"KESTRUN_BROADCASTER_RELEASE_URL", "off"},
            {"KESTRUN_BROADCASTER_USAGE_STATS", "off"},
            {"PULSE_SERVER", (desktop_.dir() / "no-pulse").string()}};
  }
  std::filesystem::path log_file() const {
    return desktop_.data_home() / "com.kestrun.broadcaster" / "logs" / "broadcaster.log";
  }
  std::string read_log() const {
    std::ifstream in(log_file());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool wait_for_log(const std::string& text, std::chrono::milliseconds limit = 90s) const {  // a give-up only
    return kb_test::eventually([&] { return read_log().find(text) != std::string::npos; }, limit);
  }
  std::unique_ptr<kb_test::ChildProcess> start_app(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"bash", std::string(KB_SOURCE_DIR) + "/scripts/run", "--no-build"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    kb_test::ChildProcess::Options o;
    o.env = desktop_.env(app_vars());
    o.output = desktop_.dir() / "app.out";
    return std::make_unique<kb_test::ChildProcess>(argv, std::move(o));
  }
  struct Geometry {
    int x = 0, y = 0, w = 0, h = 0;
  };
  Geometry geometry(const std::string& id) const {
    auto r = desktop_.run({"xdotool", "getwindowgeometry", id});
    EXPECT_EQ(r.status, 0);
    std::smatch m;
    Geometry g;
    static const std::regex pos(R"(Position: (-?\d+),(-?\d+))"), size(R"(Geometry: (\d+)x(\d+))");
    if (std::regex_search(r.output, m, pos)) {
      g.x = std::stoi(m[1]);
      g.y = std::stoi(m[2]);
    }
    if (std::regex_search(r.output, m, size)) {
      g.w = std::stoi(m[1]);
      g.h = std::stoi(m[2]);
    }
    return g;
  }

  kb_test::DisplaySession desktop_;
};

TEST_F(WindowTest, ShowsACentredWindowThatCannotBeMadeSmallerThanItsMinimum) {
  auto program = start_app();
  const std::string id = desktop_.find_visible_window(kWindowTitle);
  ASSERT_FALSE(id.empty()) << "no window appeared";
  // Placement may follow the first mapping by a moment.
  Geometry g;
  const auto placed = [&] {
    g = geometry(id);
    return g.w == 480 && g.h == 720 && std::abs(g.x + g.w / 2 - 640) <= 30 && std::abs(g.y + g.h / 2 - 512) <= 40;
  };
  EXPECT_TRUE(kb_test::eventually(placed, 60s));
  EXPECT_EQ(g.w, 480);
  EXPECT_EQ(g.h, 720);
  // Centred on the 1280×1024 screen, give or take the frame's decoration.
  EXPECT_NEAR(g.x + g.w / 2, 640, 30);
  EXPECT_NEAR(g.y + g.h / 2, 512, 40);

  ASSERT_EQ(desktop_.run({"xdotool", "windowsize", "--sync", id, "100", "100"}, 30s).status, 0);
  // The window manager has answered once the size moved: to the smallest the
  // window allows, or all the way down without a minimum.
  ASSERT_TRUE(kb_test::eventually([&] {
    g = geometry(id);
    return g.w != 480 || g.h != 720;
  }, 60s));
  EXPECT_GE(g.w, 400);
  EXPECT_GE(g.h, 520);

  EXPECT_TRUE(wait_for_log("Kestrun Broadcaster 0.4.0 ("));
  program->stop();
}

TEST_F(WindowTest, ClosingTheWindowMinimisesItAndTheProgramRunsOn) {
  auto program = start_app();
  const std::string id = desktop_.find_visible_window(kWindowTitle);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(wait_for_log("core started"));
  // openbox closes the active window on Alt+F4, as a user would.
  ASSERT_TRUE(desktop_.keys_to(id, {"alt+F4"}));
  std::string state;
  ASSERT_TRUE(kb_test::eventually([&] {
    state = desktop_.run({"xprop", "-id", id, "WM_STATE"}).output;
    return state.find("Iconic") != std::string::npos;
  }, 60s)) << state;
  // Still there: the process has not exited.
  EXPECT_EQ(::kill(program->pid(), 0), 0);
  EXPECT_EQ(read_log().find("shutting down the core"), std::string::npos);
  program->stop();
}

// The session's end, and the closing of the terminal that ran the program:
// both leave as a confirmed quit does, the core shut down and the state saved.
TEST_F(WindowTest, TerminatingOrHangingUpQuitsAsTheUserDoesAndShutsTheCoreDown) {
  const std::filesystem::path state = desktop_.data_home() / "com.kestrun.broadcaster" / "state.json";
  for (const auto& [signal, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(name);
    std::filesystem::remove(log_file());
    auto program = start_app();
    ASSERT_TRUE(wait_for_log("core started"));
    // Whatever the start wrote goes: the file that is there at the end was
    // written by the shutdown.
    std::filesystem::remove(state);
    ASSERT_EQ(::kill(program->pid(), signal), 0);
    EXPECT_EQ(program->wait(20s), 0);
    const std::string said = read_log();
    const auto caught = said.find(std::string("quitting on ") + name);
    const auto quit = said.find("quit requested");
    const auto down = said.find("shutting down the core");
    ASSERT_NE(caught, std::string::npos) << said;
    ASSERT_NE(quit, std::string::npos);
    ASSERT_NE(down, std::string::npos);
    EXPECT_LT(caught, quit);
    EXPECT_LT(quit, down);
    EXPECT_NE(said.find("core shutting down"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(state)) << "the state was not saved on the way out";
  }
}

TEST_F(WindowTest, StartedMinimisedTheWindowStaysHiddenAndTheBannerIsWritten) {
  // A desktop with a tray host: the icon stands in for the hidden window.
  kb_test::FakeTrayWatcher tray_host(desktop_.bus_address());
  auto program = start_app({"--minimized"});
  ASSERT_TRUE(wait_for_log("starting: backend=http://127.0.0.1:9 os=\"linux"));
  // The core has started after the banner; the window would have been shown before it.
  ASSERT_TRUE(wait_for_log("core started"));
  ASSERT_TRUE(wait_for_log("tray: created=true host_available=true"));
  // A window shown a little after the start is caught too; the wait itself
  // proves nothing about the start.
  std::this_thread::sleep_for(1s);  // nothing may show in this time
  // Whatever the program mapped until now has reached the screen.
  desktop_.sync_window_manager();
  auto shown = desktop_.run({"xdotool", "search", "--onlyvisible", "--name", kWindowTitle});
  EXPECT_NE(shown.status, 0) << shown.output;
  program->stop();
}

TEST_F(WindowTest, ArgumentsThatOnlyLookLikeMinimizedShowTheWindow) {
  for (const std::string arg : {"--Minimized", "--minimized=1"}) {
    auto program = start_app({arg});
    EXPECT_FALSE(desktop_.find_visible_window(kWindowTitle).empty()) << arg;
    program->stop();
  }
}

TEST_F(WindowTest, ARealCoreOnADataDirectoryAnotherInstanceHoldsFailsToStart) {
  const auto data_dir = desktop_.data_home() / "com.kestrun.broadcaster";
  std::filesystem::create_directories(data_dir);
  kb_test::ChildProcess::Options o;
  o.env = desktop_.env(app_vars());
  o.output = desktop_.dir() / "runner.log";
  kb_test::ChildProcess holder({KB_CORE_RUNNER, "--data-dir", data_dir.string()}, std::move(o));
  ASSERT_TRUE(kb_test::eventually(
                  [&] {
                    std::ifstream in(desktop_.dir() / "runner.log");
                    std::stringstream said;
                    said << in.rdbuf();
                    return said.str().find("core started") != std::string::npos;
                  },
                  30s))
      << "core-runner did not start";
  auto program = start_app({"--minimized"});
  ASSERT_TRUE(wait_for_log("core failed to start: "));
  EXPECT_NE(read_log().find("another Kestrun Broadcaster instance is using " + data_dir.string()), std::string::npos);
  EXPECT_EQ(read_log().find("core started"), std::string::npos);
  program->stop();
  holder.stop();
}

TEST_F(WindowTest, WithoutADisplayRunUsesXvfbAndTheProgramAloneExits101) {
  // A give-up only: a virtual display, a bus and the program start slowly on
  // a busy machine, and each step below ends as soon as it is seen.
  constexpr auto kGiveUp = 5min;
  auto vars = app_vars();
  vars["DISPLAY"] = std::nullopt;
  vars["WAYLAND_DISPLAY"] = std::nullopt;
  const auto said = desktop_.dir() / "run.out";
  kb_test::ChildProcess::Options o;
  o.env = desktop_.env(vars);
  o.output = said;
  // The group ends whole: xvfb-run, Xvfb, the bus and the program.
  o.own_group = true;
  kb_test::ChildProcess run({"bash", std::string(KB_SOURCE_DIR) + "/scripts/run", "--no-build"}, std::move(o));
  const auto output = [&] {
    std::ifstream in(said);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  ASSERT_TRUE(kb_test::eventually(
      [&] {
        const auto text = output();
        return text.find("no display: ") != std::string::npos &&
               text.find("Kestrun Broadcaster 0.4.0 (") != std::string::npos;
      },
      kGiveUp))
      << output();
  run.signal(SIGTERM);
  (void)run.wait(kGiveUp);
  const std::string out = output();
  // One line on what happens and how to end it; the session's own programs
  // (the bus, the keyring, the accessibility bus) speak to a file instead.
  EXPECT_EQ(out.rfind("no display: the window runs on a virtual display; stop it with Ctrl+C\n", 0), 0u) << out;
  for (const char* noise : {"dbus-daemon[", "GNOME_KEYRING_CONTROL=", "SpiRegistry"}) {
    EXPECT_EQ(out.find(noise), std::string::npos) << noise << " in:\n" << out;
  }
  std::ifstream session_log(desktop_.data_home() / "com.kestrun.broadcaster" / "logs" / "session.log");
  std::stringstream session;
  session << session_log.rdbuf();
  EXPECT_NE(session.str().find("dbus-daemon["), std::string::npos) << session.str();

  auto alone = kb_test::run_program({std::string(KB_BUILD_DIR) + "/app/kestrun-broadcaster-app"}, desktop_.env(vars),
                                    std::nullopt, kGiveUp);
  EXPECT_EQ(alone.status, 101);
}

}  // namespace
