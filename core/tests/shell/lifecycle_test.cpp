// The core's start in the background, the forwarders and the quit, over a
// headless application: a fake core behind the start seam, a fake window,
// events recorded as the page would receive them.

#include "app/headless.hpp"
#include "commands/errors.hpp"
#include "shell/lifecycle.hpp"
#include "shell/shell.hpp"
#include "telemetry/telemetry.hpp"

#include "json/codec.hpp"
#include "support/fake_broadcaster.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

namespace kb = kestrun_broadcaster_core;
namespace app = kestrun_broadcaster_app;
using namespace std::chrono_literals;

// The time is stamped as the application hands the event over, so the gap between two entries
// shows how a forwarder paces them, not when a test looked.
struct LifecycleEvent {
  std::string name;
  std::string payload;
  std::chrono::steady_clock::time_point at;
};

// Turns each window call into a string, with the exit code as part of it ("exit 0"). The lock is
// there because the shell's start and quit work runs beside the test thread, which polls the list
// meanwhile.
class LifecycleWindow final : public app::shell::MainWindow {
public:
  void show() override { add("show"); }
  void unminimise() override { add("unminimise"); }
  void focus() override { add("focus"); }
  void hide() override { add("hide"); }
  void minimise() override { add("minimise"); }
  void exit(int code) override { add("exit " + std::to_string(code)); }
  std::vector<std::string> calls() const {
    std::lock_guard g(m_);
    return calls_;
  }
  // Searches the copy that calls() returns. Taking m_ here as well would lock a non-recursive
  // mutex twice.
  bool has(const std::string& c) const {
    auto all = calls();
    return std::find(all.begin(), all.end(), c) != all.end();
  }

private:
  void add(std::string c) {
    std::lock_guard g(m_);
    calls_.push_back(std::move(c));
  }
  mutable std::mutex m_;
  std::vector<std::string> calls_;
};

class LifecycleTest : public ::testing::Test {
protected:
  // start_core, request_quit and set_window_visible get nothing but the application, so the shell
  // and the window have to be registered with it before a test calls them. A fatal failure here
  // keeps the test body from running.
  void SetUp() override {
    auto started = app::HeadlessApp::start([this](std::string_view name, std::string payload) {
      std::lock_guard g(m_);
      events_.push_back({std::string(name), std::move(payload), std::chrono::steady_clock::now()});
      return kb::util::Result<void, std::string>{};
    });
    ASSERT_TRUE(started) << started.error();
    app_ = std::move(started).value();
    shell_ = std::make_shared<app::shell::Shell>(kb::api::CoreOptions{});
    app_->manage(shell_);
    // The explicit type registers the window as a MainWindow; left to deduction it would be
    // registered as a LifecycleWindow.
    app_->manage<app::shell::MainWindow>(window_);
  }

  std::vector<LifecycleEvent> events_named(const std::string& name) const {
    std::lock_guard g(m_);
    std::vector<LifecycleEvent> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  // Tries the condition before the clock, so one that already holds returns without a sleep. It
  // runs with no lock held, which lets it call events_named or take a test's own mutex.
  template <typename Pred>
  bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
    const auto due = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > due) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  // Starts the fake core through the seam and waits for the outcome.
  void start_fake() {
    // The seam is a local that has to outlive the start it replaces, hence the wait below before
    // it goes out of scope. The core given to the shell is built from core_, through which the
    // tests then publish and read the recorded calls.
    app::shell::CoreStartForTesting seam([this](kb::api::CoreOptions) {
      return kb::util::Result<std::unique_ptr<kb::core::BroadcasterApi>, kb::api::CoreError>(
          std::unique_ptr<kb::core::BroadcasterApi>(new kb_test::FakeBroadcaster(core_)));
    });
    app::shell::start_core(*app_);
    // A non-null core means only that an outcome is stored: the tests of a failed start wait on
    // the same condition.
    ASSERT_TRUE(eventually([&] { return shell_->core.get() != nullptr; }));
  }
  // The closure refers to the parameter, so this relies on run_on_main finishing it before
  // returning. The tests rely on that too, reading the events straight after the call.
  void set_visible(bool v) {
    app_->run_on_main([&] { app::shell::set_window_visible(*app_, v); });
  }

  kb_test::FakeBroadcaster core_;
  std::shared_ptr<LifecycleWindow> window_ = std::make_shared<LifecycleWindow>();
  std::unique_ptr<app::HeadlessApp> app_;
  std::shared_ptr<app::shell::Shell> shell_;
  mutable std::mutex m_;
  std::vector<LifecycleEvent> events_;
};

// A failed start must reach the page in two equal ways: as the error each later broadcaster() call
// returns, and as one event for a page that is already listening.
TEST_F(LifecycleTest, FailedStartSendsOneShellErrorEqualToTheStoredText) {
  app::shell::CoreStartForTesting seam([](kb::api::CoreOptions) {
    return kb::util::Result<std::unique_ptr<kb::core::BroadcasterApi>, kb::api::CoreError>(
        kb::util::err(kb::api::CoreError::storage("data directory is held by another instance")));
  });
  app::shell::start_core(*app_);
  ASSERT_TRUE(eventually([&] { return shell_->core.get() != nullptr; }));
  const std::string expected = app::commands::core_error_json(kb::api::CoreError::storage("data directory is held by another instance"));
  auto rejected = shell_->broadcaster();
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error(), expected);
  // Read without a wait, so the event has to be out by the time the stored outcome can be seen.
  auto sent = events_named("shell-error");
  ASSERT_EQ(sent.size(), 1u);
  // The payload is a JSON string holding the error text.
  EXPECT_EQ(sent[0].payload, kb::json::to_text(expected));
}

// An exception in the start must not escape its thread. It becomes a fixed error text, and the
// exception's own "boom" appears nowhere in it.
TEST_F(LifecycleTest, ThrowingStartStoresThePanicText) {
  app::shell::CoreStartForTesting seam(
      [](kb::api::CoreOptions) -> kb::util::Result<std::unique_ptr<kb::core::BroadcasterApi>, kb::api::CoreError> {
        throw std::runtime_error("boom");
      });
  app::shell::start_core(*app_);
  ASSERT_TRUE(eventually([&] { return shell_->core.get() != nullptr; }));
  const std::string panic = R"({"code":"core_unavailable","detail":"the audio core panicked while starting"})";
  EXPECT_EQ(shell_->broadcaster().error(), panic);
  auto sent = events_named("shell-error");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload, kb::json::to_text(std::string(panic)));
}

// The window counts as hidden until set_visible(true), which this test leaves until after the
// publishing.
TEST_F(LifecycleTest, HiddenWindowGetsNoSnapshotsOrLevelsWhileTheRadioTagFollows) {
  std::mutex tags_m;
  std::vector<std::optional<std::string>> tags;
  // Installed before the core starts so that the first tag cannot be missed; it is called while
  // the test thread reads the list, hence the mutex.
  app::telemetry::RadioTagsForTesting seen([&](const std::optional<std::string>& t) {
    std::lock_guard g(tags_m);
    tags.push_back(t);
  });
  start_fake();
  kb::api::Snapshot s;
  s.radio = kb::api::RadioRef{};
  s.radio->codename = "A";
  core_.publish_snapshot(s);
  core_.publish_levels(kb::api::Levels{});
  // The tag proves that the snapshot has been processed, so the empty event list below means it
  // was held back and not merely late.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(tags_m);
    return tags.size() == 1;
  }));
  // Levels leave no such trace, so they get four of their 50 ms periods in which to show up
  // wrongly.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(events_named("snapshot").empty());
  EXPECT_TRUE(events_named("levels").empty());

  // Shown: one snapshot at once, the current one; shown again: nothing more.
  set_visible(true);
  // No wait: the snapshot is sent within the call that shows the window.
  ASSERT_EQ(events_named("snapshot").size(), 1u);
  EXPECT_NE(events_named("snapshot")[0].payload.find("\"codename\":\"A\""), std::string::npos);
  set_visible(true);
  EXPECT_EQ(events_named("snapshot").size(), 1u);
}

TEST_F(LifecycleTest, RadioTagChangesOnlyWhenTheCodenameDoes) {
  std::mutex tags_m;
  std::vector<std::optional<std::string>> tags;
  app::telemetry::RadioTagsForTesting seen([&](const std::optional<std::string>& t) {
    std::lock_guard g(tags_m);
    tags.push_back(t);
  });
  // Shown before the start, so the new core's first snapshot goes out by itself. That one is the
  // event waited for below and the reason why the count starts at 1.
  set_visible(true);
  start_fake();
  ASSERT_TRUE(eventually([&] { return events_named("snapshot").size() == 1; }));
  // Traced from no radio: none changes nothing, "A" sets a tag, the second "A" does not, "B" sets
  // one and the last none clears it, which makes three tags from five snapshots.
  const std::optional<std::string> radios[] = {std::nullopt, "A", "A", "B", std::nullopt};
  std::size_t sent = 1;
  for (const auto& r : radios) {
    kb::api::Snapshot s;
    if (r) {
      s.radio = kb::api::RadioRef{};
      s.radio->codename = *r;
    }
    s.gain_db = static_cast<float>(sent);  // every snapshot differs, so each is a pass of its own
    core_.publish_snapshot(s);
    ++sent;
    // Waiting for each event before the next publish keeps two snapshots from being merged into
    // one pass, which could hide a tag change.
    ASSERT_TRUE(eventually([&] { return events_named("snapshot").size() == sent; }));
  }
  std::lock_guard g(tags_m);
  ASSERT_EQ(tags.size(), 3u);
  EXPECT_EQ(tags[0], std::optional<std::string>("A"));
  EXPECT_EQ(tags[1], std::optional<std::string>("B"));
  EXPECT_EQ(tags[2], std::nullopt);
}

// Twenty values 5 ms apart take about 100 ms, room for just a few events at one per 50 ms. Those
// in between may be dropped, but the last must still arrive although nothing follows to push it
// out.
TEST_F(LifecycleTest, LevelsComeAtMostEvery50MsAndTheLastIsTheLatest) {
  set_visible(true);
  start_fake();
  kb::api::Levels last;
  for (int i = 0; i < 20; ++i) {
    last.gain_reduction_db = static_cast<float>(i);
    core_.publish_levels(last);
    std::this_thread::sleep_for(5ms);
  }
  // Each value carries its own number, so only the final one, 19, gives this text.
  const std::string latest = kb::json::to_text(last);
  ASSERT_TRUE(eventually([&] {
    auto got = events_named("levels");
    return !got.empty() && got.back().payload == latest;
  }));
  auto got = events_named("levels");
  for (std::size_t i = 1; i < got.size(); ++i) {
    // The 5 ms below the period allow for jitter between the forwarder's timer and the stamp taken
    // on arrival.
    EXPECT_GE(got[i].at - got[i - 1].at, 45ms) << "event " << i;
  }
  EXPECT_LT(got.size(), 20u);
}

// The window is never shown here, yet the good name goes through: emit_event itself does not look
// at visibility, the forwarders do.
TEST_F(LifecycleTest, BadEventNamesFailUnsent) {
  for (std::string_view name : {"", "has space", "dot.name", "quote\"", "snapshot\n"}) {
    EXPECT_FALSE(app::shell::emit_event(*app_, name, "null")) << name;
  }
  EXPECT_TRUE(app::shell::emit_event(*app_, "ok-name/with:all_kinds1", "null"));
  std::lock_guard g(m_);
  // One event in all shows that the refused names were stopped before the application, not just
  // reported as failed.
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].name, "ok-name/with:all_kinds1");
}

// The start is held open until release is set, so the quit arrives while there is no core yet to
// shut down.
TEST_F(LifecycleTest, QuittingDuringASlowStartHidesAtOnceAndShutsTheCoreDown) {
  std::atomic<bool> release{false};
  app::shell::CoreStartForTesting seam([&](kb::api::CoreOptions) {
    while (!release.load()) std::this_thread::sleep_for(5ms);
    return kb::util::Result<std::unique_ptr<kb::core::BroadcasterApi>, kb::api::CoreError>(
        std::unique_ptr<kb::core::BroadcasterApi>(new kb_test::FakeBroadcaster(core_)));
  });
  app::shell::start_core(*app_);
  app::shell::request_quit(*app_);
  ASSERT_TRUE(eventually([&] { return window_->has("hide"); }));
  // The exit has to wait for the start to end; leaving now would abandon a core about to come up
  // without its shutdown.
  EXPECT_FALSE(window_->has("exit 0"));
  release.store(true);
  ASSERT_TRUE(eventually([&] { return window_->has("exit 0"); }, 15s));
  EXPECT_FALSE(core_.calls_of("shutdown").empty());
  EXPECT_TRUE(shell_->quitting.load());
  // No forwarder started: the page hears nothing more of this core.
  EXPECT_TRUE(events_named("snapshot").empty());
}

}  // namespace
