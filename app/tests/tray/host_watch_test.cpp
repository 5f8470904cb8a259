// The tray-host watcher against buses of the test's own: a fake tray host
// that comes and goes, a bus daemon that stops answering, no bus at all.

#include "app/headless.hpp"
#include "shell/main_window.hpp"
#include "shell/shell.hpp"
#include "tray/host_watch_testing.hpp"
#include "tray/tray.hpp"

#include "log/log.hpp"
#include "support/dbus_session.hpp"
#include "support/test_support.hpp"
#include "support/tray_watcher.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <mutex>

namespace {

namespace kb = kestrun_broadcaster_core;
namespace app = kestrun_broadcaster_app;
using namespace std::chrono_literals;

class WatchWindow final : public app::shell::MainWindow {
public:
  void show() override { shows.fetch_add(1); }
  void unminimise() override {}
  void focus() override {}
  void hide() override {}
  void minimise() override {}
  void exit(int) override {}
  void ask_quit(const app::shell::ShellLabels&, std::function<void(bool)>) override {}
  std::atomic<int> shows{0};
};

std::size_t lines_with(const kb_test::CapturedLog& log, const std::string& text) {
  std::size_t n = 0;
  for (const auto& l : log.lines()) {
    if (l.message.find(text) != std::string::npos) ++n;
  }
  return n;
}

class HostWatchTest : public ::testing::Test {
protected:
  void SetUp() override { start_app(); }
  // The tray's handles are registered once per application: each case that
  // decides whether there is an icon starts an application of its own.
  void start_app() {
    auto started = app::HeadlessApp::start([](std::string_view, std::string) { return kb::util::Result<void, std::string>{}; });
    ASSERT_TRUE(started) << started.error();
    app_ = std::move(started).value();
    shell_ = std::make_shared<app::shell::Shell>(kb::api::CoreOptions{});
    app_->manage(shell_);
    app_->manage<app::shell::MainWindow>(window_);
  }
  void with_icon() { ASSERT_TRUE(app::tray::set_handles(*app_, std::make_shared<app::tray::TrayHandles>())); }
  app::tray::WatchSettingsForTesting fast(std::string address) {
    return {std::move(address), 50ms, 2000ms};
  }
  // Waits until `n` more probes than `from` have ended.
  bool probes_past(const app::tray::TrayHostWatchForTesting& w, int from, int n = 1) {
    return kb_test::eventually([&] { return w.probes() >= from + n; }, 60s);
  }

  kb_test::TempDir dir_;
  std::shared_ptr<WatchWindow> window_ = std::make_shared<WatchWindow>();
  std::unique_ptr<app::HeadlessApp> app_;
  std::shared_ptr<app::shell::Shell> shell_;
};

TEST_F(HostWatchTest, TheFlagFollowsAHostThatComesAndGoesAndOnlyChangesAreLogged) {
  kb_test::DbusDaemon bus(dir_.path());
  with_icon();
  kb_test::CapturedLog log;
  app::tray::TrayHostWatchForTesting watch(*app_, false, fast(bus.address()));
  ASSERT_TRUE(probes_past(watch, 0, 3));
  EXPECT_FALSE(shell_->tray_host_available.load());
  EXPECT_EQ(lines_with(log, "tray: created=true host_available=false"), 1u);

  {
    kb_test::FakeTrayWatcher host(bus.address());
    ASSERT_TRUE(kb_test::eventually([&] { return shell_->tray_host_available.load(); }));
    ASSERT_TRUE(probes_past(watch, watch.probes(), 3));
    EXPECT_TRUE(shell_->tray_host_available.load());
    EXPECT_EQ(lines_with(log, "tray: created=true host_available=true"), 1u);
  }
  ASSERT_TRUE(kb_test::eventually([&] { return !shell_->tray_host_available.load(); }));
  ASSERT_TRUE(probes_past(watch, watch.probes(), 3));
  EXPECT_EQ(lines_with(log, "tray: created=true host_available=false"), 2u);
  EXPECT_EQ(lines_with(log, "tray: created="), 3u);
  // One connection served every probe.
  EXPECT_EQ(watch.connections(), 1);
  // The window was never started minimised: nothing shows it.
  EXPECT_EQ(window_->shows.load(), 0);
}

TEST_F(HostWatchTest, TheFirstProbeShowsAWindowStartedMinimisedWithoutAnIconOrAHost) {
  kb_test::DbusDaemon bus(dir_.path());
  struct Case {
    bool minimised, icon, host;
    int shows;
  };
  const Case cases[] = {{true, true, true, 0}, {true, true, false, 1}, {true, false, true, 1},
                        {false, false, false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "minimised=" << c.minimised << " icon=" << c.icon << " host=" << c.host);
    ASSERT_NO_FATAL_FAILURE(start_app());
    if (c.icon) {
      ASSERT_NO_FATAL_FAILURE(with_icon());
    }
    window_->shows.store(0);
    std::optional<kb_test::FakeTrayWatcher> host;
    if (c.host) host.emplace(bus.address());
    kb_test::CapturedLog log;
    app::tray::TrayHostWatchForTesting watch(*app_, c.minimised, fast(bus.address()));
    ASSERT_TRUE(probes_past(watch, 0, 1));
    EXPECT_EQ(window_->shows.load(), c.shows);
    EXPECT_EQ(lines_with(log, std::string("tray: created=") + (c.icon ? "true" : "false") +
                                  " host_available=" + (c.host ? "true" : "false")),
              1u);
    // A host that goes away later shows nothing more.
    host.reset();
    ASSERT_TRUE(probes_past(watch, watch.probes(), 3));
    EXPECT_EQ(window_->shows.load(), c.shows);
  }
}

TEST_F(HostWatchTest, ABusThatStopsAnsweringCostsAProbeItsBoundAndNoLineAndTheConnectionIsKept) {
  kb_test::DbusDaemon bus(dir_.path());
  kb::log::set_level(spdlog::level::debug);
  kb_test::CapturedLog log;
  app::tray::TrayHostWatchForTesting watch(*app_, false, fast(bus.address()));
  ASSERT_TRUE(probes_past(watch, 0, 2));
  ASSERT_EQ(watch.connections(), 1);
  const std::size_t lines_before = log.lines().size();

  ASSERT_EQ(::kill(bus.pid(), SIGSTOP), 0);
  const int at_stop = watch.probes();
  const auto stopped_at = std::chrono::steady_clock::now();
  const bool gave_up = probes_past(watch, at_stop, 2);
  const auto waited = std::chrono::steady_clock::now() - stopped_at;
  ::kill(bus.pid(), SIGCONT);
  ASSERT_TRUE(gave_up);
  // Each probe waited for its bound before it answered.
  EXPECT_GE(waited, 2s);
  EXPECT_FALSE(shell_->tray_host_available.load());
  EXPECT_EQ(log.lines().size(), lines_before) << log.all_text();

  // Once the daemon answers again the kept connection serves the next probes.
  kb_test::FakeTrayWatcher host(bus.address());
  EXPECT_TRUE(kb_test::eventually([&] { return shell_->tray_host_available.load(); }, 60s));
  EXPECT_EQ(watch.connections(), 1);
  kb::log::set_level(spdlog::level::info);
}

TEST_F(HostWatchTest, WithoutABusEveryProbeAnswersFalseAndSaysWhyAtDebugLevel) {
  kb::log::set_level(spdlog::level::debug);
  kb_test::CapturedLog log;
  shell_->tray_host_available.store(true);
  app::tray::TrayHostWatchForTesting watch(*app_, false,
                                               fast("unix:path=" + (dir_.path() / "no-bus").string()));
  ASSERT_TRUE(probes_past(watch, 0, 3));
  EXPECT_FALSE(shell_->tray_host_available.load());
  EXPECT_GE(lines_with(log, "tray host probe: no session bus: "), 3u);
  EXPECT_EQ(lines_with(log, "tray: created=false host_available=false"), 1u);
  EXPECT_EQ(watch.connections(), 0);
  kb::log::set_level(spdlog::level::info);
}

TEST_F(HostWatchTest, AFailedCallDropsTheConnectionAndTheNextProbeConnectsAnew) {
  kb::log::set_level(spdlog::level::debug);
  kb_test::CapturedLog log;
  int first_connections = 0;
  {
    auto bus = std::make_unique<kb_test::DbusDaemon>(dir_.path());
    // By its path alone: the daemon that takes the place later has another id.
    app::tray::TrayHostWatchForTesting watch(*app_, false, fast("unix:path=" + (dir_.path() / "bus").string()));
    ASSERT_TRUE(probes_past(watch, 0, 1));
    first_connections = watch.connections();
    ASSERT_EQ(first_connections, 1);
    bus.reset();
    std::filesystem::remove(dir_.path() / "bus");
    ASSERT_TRUE(kb_test::eventually([&] { return log.contains("tray host probe failed: ", "debug"); }, 60s));
    // The same place, a new daemon: the watcher finds it again.
    kb_test::DbusDaemon again(dir_.path());
    kb_test::FakeTrayWatcher host(again.address());
    ASSERT_TRUE(kb_test::eventually([&] { return shell_->tray_host_available.load(); }, 60s));
    EXPECT_EQ(watch.connections(), first_connections + 1);
  }
  kb::log::set_level(spdlog::level::info);
}

}  // namespace
