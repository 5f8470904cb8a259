// The tray's decisions over a headless application: a back end that records
// every call it gets (and the thread), a fake window, a fake core, events
// recorded as the page would receive them.

#include "app/headless.hpp"
#include "app/errors.hpp"
#include "main/setup.hpp"
#include "shell/forwarders.hpp"
#include "shell/main_window.hpp"
#include "shell/shell.hpp"
#include "tray/tray.hpp"

#include "json/codec.hpp"
#include "support/fake_broadcaster.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

namespace kb = kestrun_broadcaster_core;
namespace app = kestrun_broadcaster_app;
using namespace std::chrono_literals;
using kb::api::Role;
using kb::api::Snapshot;

// Written on the application's main thread and read from the test's, hence the lock around each
// access. Call i was made on thread i: both lists grow and are cleared together.
class LogicBackendRecord {
public:
  void add(std::string call) {
    std::lock_guard g(m_);
    calls_.push_back(std::move(call));
    threads_.push_back(std::this_thread::get_id());
  }
  // Returns a copy made under the lock, so a test can walk it while further calls come in.
  std::vector<std::string> calls() const {
    std::lock_guard g(m_);
    return calls_;
  }
  std::vector<std::thread::id> threads() const {
    std::lock_guard g(m_);
    return threads_;
  }
  void clear() {
    std::lock_guard g(m_);
    calls_.clear();
    threads_.clear();
  }

private:
  mutable std::mutex m_;
  std::vector<std::string> calls_;
  std::vector<std::thread::id> threads_;
};

// Turns each setter call into one line of text and reports success, so a whole update can be
// compared as a list, such as "text toggle Stop" followed by "enabled toggle 1".
class LogicIcon final : public app::tray::TrayIcon {
public:
  explicit LogicIcon(std::shared_ptr<LogicBackendRecord> r) : r_(std::move(r)) {}
  kb::util::Result<void, std::string> set_picture(app::tray::Picture p) override {
    r_->add(p == app::tray::Picture::OnAir ? "picture on-air" : "picture standby");
    return {};
  }
  kb::util::Result<void, std::string> set_tooltip(const std::string& text) override {
    r_->add("tooltip " + text);
    return {};
  }
  kb::util::Result<void, std::string> set_item_text(std::string_view id, const std::string& text) override {
    r_->add("text " + std::string(id) + " " + text);
    return {};
  }
  kb::util::Result<void, std::string> set_item_enabled(std::string_view id, bool enabled) override {
    r_->add("enabled " + std::string(id) + " " + (enabled ? "1" : "0"));
    return {};
  }

private:
  std::shared_ptr<LogicBackendRecord> r_;
};

class LogicBackend final : public app::tray::TrayBackend {
public:
  explicit LogicBackend(std::shared_ptr<LogicBackendRecord> r) : r_(std::move(r)) {}
  kb::util::Result<std::shared_ptr<app::tray::TrayIcon>, std::string> build(const app::tray::TrayLayout& given,
                                                                            app::tray::TrayEvents handlers) override {
    // refuse is looked at before explode, so a test that wants the exception must clear refuse
    // first. Both leave before the layout and the handlers are stored.
    if (refuse) return kb::util::err(std::string("no menu today"));
    if (explode) throw std::runtime_error("boom");
    layout = given;
    // Kept so that a test can call the menu handler itself, as a real back end would on a click.
    events = std::move(handlers);
    return std::shared_ptr<app::tray::TrayIcon>(std::make_shared<LogicIcon>(r_));
  }
  bool refuse = false;
  bool explode = false;
  app::tray::TrayLayout layout;
  app::tray::TrayEvents events;

private:
  std::shared_ptr<LogicBackendRecord> r_;
};

// Records the order of window calls without opening anything. ask_quit drops its callback, so the
// question stays unanswered and a quit that depends on it goes no further.
class LogicWindow final : public app::shell::MainWindow {
public:
  void show() override { add("show"); }
  void unminimise() override { add("unminimise"); }
  void focus() override { add("focus"); }
  void hide() override { add("hide"); }
  void minimise() override { add("minimise"); }
  void exit(int code) override { add("exit " + std::to_string(code)); }
  void ask_quit(const app::shell::ShellLabels&, std::function<void(bool)>) override { add("ask quit"); }
  std::vector<std::string> calls() const {
    std::lock_guard g(m_);
    return calls_;
  }

private:
  void add(std::string c) {
    std::lock_guard g(m_);
    calls_.push_back(std::move(c));
  }
  mutable std::mutex m_;
  std::vector<std::string> calls_;
};

struct LogicEvent {
  std::string name;
  std::string payload;
};

Snapshot logged_in(Role role) {
  Snapshot s;
  s.mode = kb::api::Mode::Kestrun;
  s.logged_in = true;
  s.role = role;
  return s;
}

class TrayLogicTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Takes the place of the page: every event the application emits is copied with its name and
    // payload, under the lock because events may come from other threads than the test's.
    auto started = app::HeadlessApp::start([this](std::string_view name, std::string payload) {
      std::lock_guard g(m_);
      events_.push_back({std::string(name), std::move(payload)});
      return kb::util::Result<void, std::string>{};
    });
    ASSERT_TRUE(started) << started.error();
    app_ = std::move(started).value();
    shell_ = std::make_shared<app::shell::Shell>(kb::api::CoreOptions{});
    app_->manage(shell_);
    // Managed under the interface type and not the fake's own, so that code asking for a
    // MainWindow is given this one.
    app_->manage<app::shell::MainWindow>(window_);
    app_->manage<app::tray::TrayBackend>(backend_);
  }
  // Creation and storing the handles run on the main thread, and run_on_main returns only when
  // they are done. An ASSERT inside the lambda ends the lambda, not the test.
  void create_tray() {
    app_->run_on_main([&] {
      auto made = app::tray::create(*app_);
      ASSERT_TRUE(made) << made.error();
      ASSERT_TRUE(app::tray::set_handles(*app_, std::move(made).value()));
    });
  }
  // The core is stored as a clone while the test keeps core_. The two share their state: what the
  // tray calls on the clone is counted on core_, and failures set on core_ reach the clone.
  void run_core() { ASSERT_TRUE(shell_->core.store(std::unique_ptr<kb::core::BroadcasterApi>(core_.clone()))); }
  // What the back end was asked since the last look, once the main thread
  // has run what was posted so far.
  std::vector<std::string> drained() {
    // Updates are posted to the main thread, so an empty task is run behind them; when it returns,
    // everything posted earlier has been applied. The record is then read and cleared, so each
    // call sees only what is new.
    app_->run_on_main([] {});
    auto out = record_->calls();
    record_->clear();
    return out;
  }
  std::vector<LogicEvent> events() const {
    std::lock_guard g(m_);
    return events_;
  }
  void on_main(std::function<void()> f) { app_->run_on_main(std::move(f)); }

  // Declared before backend_, whose initialiser uses it: members are initialised in the order of
  // declaration.
  std::shared_ptr<LogicBackendRecord> record_ = std::make_shared<LogicBackendRecord>();
  std::shared_ptr<LogicBackend> backend_ = std::make_shared<LogicBackend>(record_);
  std::shared_ptr<LogicWindow> window_ = std::make_shared<LogicWindow>();
  kb_test::FakeBroadcaster core_;
  std::unique_ptr<app::HeadlessApp> app_;
  std::shared_ptr<app::shell::Shell> shell_;
  mutable std::mutex m_;
  std::vector<LogicEvent> events_;
};

TEST_F(TrayLogicTest, CreationBuildsTheMenuInOrderWithTheToggleDisabledAndTheLoggedOutTitle) {
  create_tray();
  const auto& l = backend_->layout;
  EXPECT_EQ(l.picture, app::tray::Picture::Standby);
  EXPECT_EQ(l.tooltip, "Kestrun Broadcaster · Not logged in");
  ASSERT_EQ(l.menu.size(), 4u);
  EXPECT_EQ(l.menu[0].id, "show");
  EXPECT_EQ(l.menu[0].text, "Show");
  EXPECT_TRUE(l.menu[0].enabled);
  EXPECT_EQ(l.menu[1].id, "toggle");
  EXPECT_EQ(l.menu[1].text, "Go on air");
  // The toggle stays disabled until a first snapshot says what it would do.
  EXPECT_FALSE(l.menu[1].enabled);
  // An empty id marks the separator, which sends no menu event.
  EXPECT_EQ(l.menu[2].id, "");
  EXPECT_EQ(l.menu[3].id, "quit");
  EXPECT_EQ(l.menu[3].text, "Quit");
  EXPECT_TRUE(app::tray::created(*app_));
}

TEST_F(TrayLogicTest, CreationFailuresGiveTheBackEndsTextOrThePanicText) {
  backend_->refuse = true;
  on_main([&] {
    auto made = app::tray::create(*app_);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "no menu today");
  });
  // Has to be cleared, or the back end would return its refusal before reaching the throw.
  backend_->refuse = false;
  backend_->explode = true;
  on_main([&] {
    auto made = app::tray::create(*app_);
    ASSERT_FALSE(made);
    // The exception does not leave create, and its own text, "boom", is replaced by a fixed one. A
    // returned error, as above, is passed on word for word.
    EXPECT_EQ(made.error(), "the tray backend panicked (AppIndicator library missing?)");
  });
}

TEST_F(TrayLogicTest, UpdatesAndRelabelsWithoutATrayTouchNothing) {
  app::tray::update(*app_, logged_in(Role::OnAir));
  // Relabelling is tried with a running core, so the missing tray is the only thing that can keep
  // it from reaching the back end.
  run_core();
  app::tray::relabel(*app_);
  EXPECT_TRUE(drained().empty());
}

TEST_F(TrayLogicTest, TheTitleAndTheToggleFollowTheTable) {
  create_tray();
  struct Row {
    const char* what;
    Snapshot snapshot;
    std::string tooltip;
    std::string toggle;
    bool enabled;
  };
  // Takes the snapshot by value and returns the changed copy, so each row is written in place
  // without touching another.
  auto with = [](Snapshot s, auto change) {
    change(s);
    return s;
  };
  const kb::api::RadioRef radio{"rk", "Radio K"};
  const kb::api::Blocker blocker = kb::api::Blocker::NoStreams;
  std::vector<Row> rows = {
      {"kestrun, logged out, no radio", with(Snapshot{}, [](Snapshot& s) { s.mode = kb::api::Mode::Kestrun; }),
       "Kestrun Broadcaster · Not logged in", "Go on air", true},
      {"logged out but a radio still named",
       with(Snapshot{}, [&](Snapshot& s) {
         s.mode = kb::api::Mode::Kestrun;
         s.radio = radio;
         // This blocker alone disables the toggle. The row above is logged out as well, has none
         // and stays enabled.
         s.go_on_air_blocker = blocker;
       }),
       "Kestrun Broadcaster · Not logged in · Radio K", "Go on air", false},
      {"stand-alone, logged out, radio present", with(Snapshot{}, [&](Snapshot& s) {
         s.mode = kb::api::Mode::Standalone;
         s.radio = radio;
       }),
       "Kestrun Broadcaster · Standby", "Go on air", true},
      {"stand-alone stopped locally", with(Snapshot{}, [](Snapshot& s) {
         s.mode = kb::api::Mode::Standalone;
         s.local_stop = true;
       }),
       "Kestrun Broadcaster · Stopped locally", "Go on air", true},
      {"on air and sending with a radio", with(logged_in(Role::OnAir), [&](Snapshot& s) {
         s.radio = radio;
         s.sending = true;
       }),
       "Kestrun Broadcaster · On air · Radio K", "Stop", true},
      {"on air, blocked beats sending", with(logged_in(Role::OnAir), [&](Snapshot& s) {
         s.sending = true;
         s.not_sending_reason = blocker;
         // The same blocker does not disable the entry here: on air it reads Stop, and stopping is
         // not held back by a reason against going on air.
         s.go_on_air_blocker = blocker;
       }),
       "Kestrun Broadcaster · On air, can't broadcast", "Stop", true},
      {"on air, connecting", logged_in(Role::OnAir), "Kestrun Broadcaster · On air, connecting", "Stop", true},
      {"no mode chosen, logged in, radio", with(logged_in(Role::Standby), [&](Snapshot& s) {
         // With no mode chosen the title is worded as in Kestrun mode: the radio is named, which
         // the stand-alone row leaves out.
         s.mode.reset();
         s.radio = radio;
       }),
       "Kestrun Broadcaster · Standby · Radio K", "Go on air", true},
      {"no mode chosen, logged out", with(Snapshot{}, [](Snapshot& s) { s.mode.reset(); }),
       "Kestrun Broadcaster · Not logged in", "Go on air", true},
  };
  // Neighbouring rows differ in title, toggle text or enabled state; two that looked the same
  // would give no calls, and the size check would fail.
  for (const auto& row : rows) {
    app::tray::update(*app_, row.snapshot);
    auto calls = drained();
    ASSERT_GE(calls.size(), 3u) << row.what;
    // Counted from the end because a picture call may come first: the first row gives four calls,
    // the second, still on standby, only three.
    EXPECT_EQ(calls[calls.size() - 3], "tooltip " + row.tooltip) << row.what;
    EXPECT_EQ(calls[calls.size() - 2], "text toggle " + row.toggle) << row.what;
    EXPECT_EQ(calls[calls.size() - 1], std::string("enabled toggle ") + (row.enabled ? "1" : "0")) << row.what;
  }
}

TEST_F(TrayLogicTest, OnlyAVisibleChangeReachesTheBackEndAndThePictureFollowsTheRoleAlone) {
  create_tray();
  Snapshot s = logged_in(Role::Standby);
  // Nothing has been applied yet, so all four calls are made even though the picture equals the
  // one the layout started with.
  app::tray::update(*app_, s);
  // The first update applies everything, the picture first.
  EXPECT_EQ(drained(), (std::vector<std::string>{"picture standby", "tooltip Kestrun Broadcaster · Standby",
                                                 "text toggle Go on air", "enabled toggle 1"}));
  app::tray::update(*app_, s);
  Snapshot unread = s;
  unread.gain_db = -6.0f;
  unread.device_name = "another";
  // None of these three fields is part of the title, the toggle or the picture, so the tray finds
  // nothing to redraw.
  unread.busy = true;
  app::tray::update(*app_, unread);
  EXPECT_TRUE(drained().empty());

  Snapshot on = logged_in(Role::OnAir);
  app::tray::update(*app_, on);
  EXPECT_EQ(drained(), (std::vector<std::string>{"picture on-air", "tooltip Kestrun Broadcaster · On air, connecting",
                                                 "text toggle Stop", "enabled toggle 1"}));
  on.sending = true;
  app::tray::update(*app_, on);
  auto calls = drained();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "picture on-air"), 0);
  // Going from connecting to sending changes the title but not the role, so the batch starts with
  // the tooltip and has no picture in front.
  EXPECT_EQ(calls.front(), "tooltip Kestrun Broadcaster · On air");
  // Every call ran on the main thread.
  app::tray::update(*app_, s);
  // Waits without drained(), which would also clear the thread list that the next line checks.
  app_->run_on_main([] {});
  for (auto id : record_->threads()) EXPECT_EQ(id, app_->main_thread_id());
}

TEST_F(TrayLogicTest, TheSnapshotForwarderDrivesTheTray) {
  create_tray();
  // Published before the core is stored, so the forwarder has to deliver a snapshot that was
  // already there when it started.
  core_.publish_snapshot(logged_in(Role::Standby));
  run_core();
  app::main::register_snapshot_readers(*app_);
  app::shell::spawn_forwarders(*app_);
  ASSERT_TRUE(kb_test::eventually([&] {
    // The forwarder works on its own time, so the test polls. It reads the record without clearing
    // it, or a poll could throw away the very line it looks for.
    app_->run_on_main([] {});
    auto c = record_->calls();
    return std::find(c.begin(), c.end(), "tooltip Kestrun Broadcaster · Standby") != c.end();
  }));
  Snapshot on = logged_in(Role::OnAir);
  on.sending = true;
  core_.publish_snapshot(on);
  EXPECT_TRUE(kb_test::eventually([&] {
    app_->run_on_main([] {});
    auto c = record_->calls();
    return std::find(c.begin(), c.end(), "tooltip Kestrun Broadcaster · On air") != c.end();
  }));
}

// Fields not set here keep their defaults, so a test can tell translated texts from untouched
// ones.
app::shell::ShellLabels catalan() {
  app::shell::ShellLabels l;
  l.show = "Mostra";
  l.goOnAir = "Emet";
  l.stop = "Atura";
  l.quit = "Surt";
  l.tooltipStandby = "En espera";
  return l;
}

TEST_F(TrayLogicTest, RelabelWhileTheCoreRunsAppliesEverythingAnew) {
  create_tray();
  core_.publish_snapshot(logged_in(Role::Standby));
  run_core();
  app::tray::update(*app_, logged_in(Role::Standby));
  (void)drained();
  shell_->replace_labels(catalan());
  app::tray::relabel(*app_);
  // The snapshot is the same as before, yet the picture and the enabled state are sent again: a
  // relabel sets aside what was last shown and does not compare against it.
  EXPECT_EQ(drained(), (std::vector<std::string>{"text show Mostra", "text quit Surt", "picture standby",
                                                 "tooltip Kestrun Broadcaster · En espera", "text toggle Emet",
                                                 "enabled toggle 1"}));
}

TEST_F(TrayLogicTest, RelabelWhileTheCoreStartsChangesOnlyShowAndQuit) {
  create_tray();
  shell_->replace_labels(catalan());
  app::tray::relabel(*app_);
  // Without a running core there is no snapshot to word the title or the toggle from, so only the
  // two entries with fixed texts are renamed.
  EXPECT_EQ(drained(), (std::vector<std::string>{"text show Mostra", "text quit Surt"}));
}

TEST_F(TrayLogicTest, ToggleWithoutACoreOnlyShowsTheWindow) {
  create_tray();
  on_main([&] { app::tray::on_toggle(*app_); });
  // Stores a start failure where the core would go. The toggle must treat this like the empty slot
  // above and only bring up the window.
  ASSERT_TRUE(shell_->core.store(std::string(R"({"code":"storage","detail":"held"})")));
  on_main([&] { app::tray::on_toggle(*app_); });
  app_->run_on_main([] {});
  // Two toggles with three window calls each; the order matters, as the window is shown before it
  // is unminimised and focused.
  EXPECT_EQ(window_->calls(), (std::vector<std::string>{"show", "unminimise", "focus", "show", "unminimise", "focus"}));
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(core_.calls_of("go_on_air").empty());
}

TEST_F(TrayLogicTest, ToggleOnAirShowsTheWindowThenAsksThePageToStop) {
  create_tray();
  core_.set_snapshot(logged_in(Role::OnAir));
  run_core();
  on_main([&] { app::tray::on_toggle(*app_); });
  app_->run_on_main([] {});
  EXPECT_EQ(window_->calls(), (std::vector<std::string>{"show", "unminimise", "focus"}));
  auto got = events();
  // Stops the test here if nothing came, since back() on an empty vector is undefined.
  ASSERT_FALSE(got.empty());
  // Showing the window may send a snapshot first, so the request is looked for at the end of the
  // list.
  EXPECT_EQ(got.back().name, "request-stop");
  EXPECT_EQ(got.back().payload, "null");
  EXPECT_TRUE(core_.calls_of("go_on_air").empty());
  EXPECT_TRUE(core_.calls_of("local_stop").empty());
}

TEST_F(TrayLogicTest, ToggleOnStandbyGoesOnAirAndReportsAFailureThreeWays) {
  create_tray();
  core_.set_snapshot(logged_in(Role::Standby));
  run_core();
  kb_test::CapturedLog log;
  on_main([&] { app::tray::on_toggle(*app_); });
  ASSERT_TRUE(core_.wait_for_calls("go_on_air"));
  // The call runs away from the main thread, so its start does not mean that its result has been
  // handled. The empty main-thread task after this lets posted follow-ups run before the checks
  // for silence.
  ASSERT_TRUE(kb_test::eventually([&] { return core_.finished("go_on_air") == 1; }));
  app_->run_on_main([] {});
  EXPECT_TRUE(log.contains("go on air requested from the tray", "info"));
  EXPECT_TRUE(events().empty());
  // A success leaves the window alone; only a failure brings it up.
  EXPECT_TRUE(window_->calls().empty());

  const auto error = kb::api::CoreError::storage("the disk is full");
  core_.fail("go_on_air", error);
  on_main([&] { app::tray::on_toggle(*app_); });
  // Filters by name because showing the window adds a snapshot event to the same list.
  auto named = [&](const std::string& name) {
    std::vector<LogicEvent> out;
    for (const auto& e : events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  };
  ASSERT_TRUE(kb_test::eventually([&] { return !named("shell-error").empty(); }));
  EXPECT_TRUE(log.contains("go on air from the tray failed: " + error.display(), "warning"));
  EXPECT_EQ(window_->calls(), (std::vector<std::string>{"show", "unminimise", "focus"}));
  auto got = named("shell-error");
  ASSERT_EQ(got.size(), 1u);
  // The page gets the same JSON as core_error_json produces, so a tray failure can be read there
  // like any other core error.
  EXPECT_EQ(got[0].payload, kb::json::to_text(app::core_error_json(error)));
  // The window came first: the page it shows then takes the error.
  EXPECT_EQ(events().front().name, "snapshot");
}

TEST_F(TrayLogicTest, TheMenuDispatchesOnItsIds) {
  create_tray();
  ASSERT_TRUE(backend_->events.menu);
  // Ids are compared exactly: "Show" is the label and not the id, so it does nothing, just like an
  // unknown id.
  on_main([&] { backend_->events.menu("Show"); });
  on_main([&] { backend_->events.menu("other"); });
  app_->run_on_main([] {});
  EXPECT_TRUE(window_->calls().empty());
  on_main([&] { backend_->events.menu("show"); });
  app_->run_on_main([] {});
  EXPECT_EQ(window_->calls(), (std::vector<std::string>{"show", "unminimise", "focus"}));
  on_main([&] { backend_->events.menu("quit"); });
  // The exit is not recorded by the time the handler returns, so the test polls for it.
  ASSERT_TRUE(kb_test::eventually([&] {
    auto c = window_->calls();
    return std::find(c.begin(), c.end(), "exit 0") != c.end();
  }));
  EXPECT_TRUE(shell_->quitting.load());
}

}  // namespace

namespace {

TEST_F(TrayLogicTest, QuitFromTheMenuWhileOnAirAsksFirst) {
  create_tray();
  core_.set_snapshot(logged_in(Role::OnAir));
  run_core();
  on_main([&] { backend_->events.menu("quit"); });
  // Waiting for the question first gives the checks below their meaning: the quit has by then been
  // handled as far as it goes without an answer.
  ASSERT_TRUE(kb_test::eventually([&] {
    auto c = window_->calls();
    return std::find(c.begin(), c.end(), "ask quit") != c.end();
  }));
  auto c = window_->calls();
  EXPECT_EQ(std::find(c.begin(), c.end(), "exit 0"), c.end());
  // The flag stays false while the question is open, so a refusal would leave the program running
  // as before.
  EXPECT_FALSE(shell_->quitting.load());
}

}  // namespace
