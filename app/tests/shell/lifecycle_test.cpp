// The core's start in the background, the forwarders and the quit, over a
// headless application: a fake core behind the start seam, a fake window,
// events recorded as the page would receive them.

#include "app/headless.hpp"
#include "app/errors.hpp"
#include "main/setup.hpp"
#include "shell/core_start.hpp"
#include "shell/events.hpp"
#include "shell/main_window.hpp"
#include "shell/quit.hpp"
#include "shell/shell.hpp"
#include "telemetry/telemetry.hpp"

#include "json/codec.hpp"
#include "support/fake_broadcaster.hpp"
#include "support/test_support.hpp"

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

struct LifecycleEvent {
  std::string name;
  std::string payload;
  // When the event arrived, for the test that measures the gaps between levels.
  std::chrono::steady_clock::time_point at;
};

// Stands in for the real window by writing down each call in order. Calls come from the
// application's threads while the test reads from its own, so the mutex guards both lists and
// readers get copies.
class LifecycleWindow final : public app::shell::MainWindow {
public:
  void show() override { add("show"); }
  void unminimise() override { add("unminimise"); }
  void focus() override { add("focus"); }
  void hide() override { add("hide"); }
  void minimise() override { add("minimise"); }
  // Only recorded, so the process lives on and a test can wait for "exit 0" as the last step of a
  // quit.
  void exit(int code) override { add("exit " + std::to_string(code)); }
  // Opens nothing and keeps the callback, so the test decides when the user answers, and in which
  // order if several questions are open.
  void ask_quit(const app::shell::ShellLabels& labels, std::function<void(bool)> answer) override {
    // Has to come before the lock: add takes the same mutex, which is not recursive, and would
    // block forever if it were already held.
    add("ask " + labels.quitConfirmTitle);
    std::lock_guard g(m_);
    answers_.push_back(std::move(answer));
  }
  // The answer to the i-th confirmation opened.
  std::function<void(bool)> answer(std::size_t i) const {
    std::lock_guard g(m_);
    // Past the end it gives an empty function, which the caller can test for.
    return i < answers_.size() ? answers_[i] : nullptr;
  }
  std::vector<std::string> calls() const {
    std::lock_guard g(m_);
    return calls_;
  }
  // Searches a copy, so the lock is free again before the search starts.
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
  std::vector<std::function<void(bool)>> answers_;
};

class LifecycleTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Takes the place of the page: an event that is sent ends up in this list, stamped on arrival,
    // and sending it succeeds.
    auto started = app::HeadlessApp::start([this](std::string_view name, std::string payload) {
      std::lock_guard g(m_);
      events_.push_back({std::string(name), std::move(payload), std::chrono::steady_clock::now()});
      return kb::util::Result<void, std::string>{};
    });
    ASSERT_TRUE(started) << started.error();
    app_ = std::move(started).value();
    shell_ = std::make_shared<app::shell::Shell>(kb::api::CoreOptions{});
    app_->manage(shell_);
    app::main::register_snapshot_readers(*app_);
    // Registered under the interface and not under its own type, since the code under test asks
    // for a MainWindow and would not find a LifecycleWindow.
    app_->manage<app::shell::MainWindow>(window_);
  }

  // Copies in order of arrival, so a test can read the list while more events come in.
  std::vector<LifecycleEvent> events_named(const std::string& name) const {
    std::lock_guard g(m_);
    std::vector<LifecycleEvent> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  template <typename Pred>
  bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
    return kb_test::eventually(std::move(pred), limit);
  }
  // Starts the fake core through the seam and waits for the outcome.
  void start_fake() {
    // The seam lasts until this function returns, and the wait at the end keeps it in place until
    // the start has gone through it. The shell gets its own copy of core_; the tests publish
    // through core_ and read its calls, so the two have to share their state.
    app::shell::CoreStartForTesting seam([this](kb::api::CoreOptions) {
      return kb::util::Result<std::unique_ptr<kb::core::BroadcasterApi>, kb::api::CoreError>(
          std::unique_ptr<kb::core::BroadcasterApi>(new kb_test::FakeBroadcaster(core_)));
    });
    app::shell::start_core(*app_);
    // The slot is filled by a failed start as well, so this alone means that the start has ended,
    // not that it went well.
    ASSERT_TRUE(eventually([&] { return shell_->core.get() != nullptr; }));
  }
  void set_visible(bool v) {
    // Runs on the main thread and is done when it returns. The tests rely on that by looking for
    // events straight afterwards, and so does the capture of v by reference.
    app_->run_on_main([&] { app::shell::set_window_visible(*app_, v); });
  }

  kb_test::FakeBroadcaster core_;
  std::shared_ptr<LifecycleWindow> window_ = std::make_shared<LifecycleWindow>();
  std::unique_ptr<app::HeadlessApp> app_;
  std::shared_ptr<app::shell::Shell> shell_;
  mutable std::mutex m_;
  std::vector<LifecycleEvent> events_;
};

TEST_F(LifecycleTest, FailedStartSendsOneShellErrorEqualToTheStoredText) {
  app::shell::CoreStartForTesting seam([](kb::api::CoreOptions) {
    return kb::util::Result<std::unique_ptr<kb::core::BroadcasterApi>, kb::api::CoreError>(
        kb::util::err(kb::api::CoreError::storage("data directory is held by another instance")));
  });
  app::shell::start_core(*app_);
  ASSERT_TRUE(eventually([&] { return shell_->core.get() != nullptr; }));
  // The error text is JSON itself. The rejected call returns it as it is, while the event carries
  // it encoded once more, as a string.
  const std::string expected = app::core_error_json(kb::api::CoreError::storage("data directory is held by another instance"));
  auto rejected = shell_->broadcaster();
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error(), expected);
  auto sent = events_named("shell-error");
  ASSERT_EQ(sent.size(), 1u);
  // The payload is a JSON string holding the error text.
  EXPECT_EQ(sent[0].payload, kb::json::to_text(expected));
}

TEST_F(LifecycleTest, ThrowingStartStoresThePanicText) {
  app::shell::CoreStartForTesting seam(
      [](kb::api::CoreOptions) -> kb::util::Result<std::unique_ptr<kb::core::BroadcasterApi>, kb::api::CoreError> {
        // Thrown on the way through the start, this must not end the process. Its text "boom"
        // appears in neither the stored error nor the event: both carry the fixed text below.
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

TEST_F(LifecycleTest, HiddenWindowGetsNoSnapshotsOrLevelsWhileTheRadioTagFollows) {
  std::mutex tags_m;
  std::vector<std::optional<std::string>> tags;
  // Declared after the mutex and the list it writes to, so it is gone before they are.
  app::telemetry::RadioTagsForTesting seen([&](const std::optional<std::string>& t) {
    std::lock_guard g(tags_m);
    tags.push_back(t);
  });
  // The window has not been shown yet, and until then it counts as hidden.
  start_fake();
  kb::api::Snapshot s;
  s.radio = kb::api::RadioRef{};
  s.radio->codename = "A";
  core_.publish_snapshot(s);
  core_.publish_levels(kb::api::Levels{});
  // Exactly one tag: the snapshot the fake starts with has no radio, and going from no radio to no
  // radio is no change.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(tags_m);
    return tags.size() == 1;
  }));
  // The snapshot has been taken (its radio tag is set). Levels leave no trace
  // while hidden: nothing may reach the page in this time, which is no proof
  // that the levels were looked at.
  std::this_thread::sleep_for(200ms);  // nothing may reach the page in this time
  EXPECT_TRUE(events_named("snapshot").empty());
  EXPECT_TRUE(events_named("levels").empty());

  // Shown: one snapshot at once, the current one; shown again: nothing more.
  set_visible(true);
  // Checked without waiting: the snapshot has to be sent within the call that shows the window,
  // not on the forwarder's next pass. Otherwise the page would stay empty until something changed.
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
  // Shown before the start, so the fake's first snapshot is sent too. That is the one the wait
  // below looks for, and the reason the count begins at 1.
  set_visible(true);
  start_fake();
  ASSERT_TRUE(eventually([&] { return events_named("snapshot").size() == 1; }));
  // Five snapshots, three changes: none to none sets nothing, then A, A again sets nothing, then
  // B, then none.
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
    // Waits for each one before publishing the next. Published in a row, a snapshot could be
    // overtaken by the one after it, and its tag would be missing.
    ASSERT_TRUE(eventually([&] { return events_named("snapshot").size() == sent; }));
  }
  std::lock_guard g(tags_m);
  ASSERT_EQ(tags.size(), 3u);
  EXPECT_EQ(tags[0], std::optional<std::string>("A"));
  EXPECT_EQ(tags[1], std::optional<std::string>("B"));
  EXPECT_EQ(tags[2], std::nullopt);
}

TEST_F(LifecycleTest, LevelsComeAtMostEvery50MsAndTheLastIsTheLatest) {
  set_visible(true);
  start_fake();
  kb::api::Levels last;
  // Twenty levels over at least 100 ms, where one event per 50 ms leaves room for only a few. The
  // value counts up, so the last is told from the others by its text.
  for (int i = 0; i < 20; ++i) {
    last.gain_reduction_db = static_cast<float>(i);
    core_.publish_levels(last);
    std::this_thread::sleep_for(5ms);  // pacing: levels come faster than they may be sent
  }
  const std::string latest = kb::json::to_text(last);
  // Publishing has stopped by now, so the last level may have come too soon after an event to be
  // sent at once. It must be held and sent later, not dropped, or the meter would stay on an old
  // value.
  ASSERT_TRUE(eventually([&] {
    auto got = events_named("levels");
    return !got.empty() && got.back().payload == latest;
  }));
  auto got = events_named("levels");
  for (std::size_t i = 1; i < got.size(); ++i) {
    // 5 ms less than the limit, because the times are taken on arrival and the way there can take
    // longer for one event than for the next.
    EXPECT_GE(got[i].at - got[i - 1].at, 45ms) << "event " << i;
  }
  EXPECT_LT(got.size(), 20u);
}

TEST_F(LifecycleTest, BadEventNamesFailUnsent) {
  // Refused are the empty name, a blank, a dot, a quote and a line break. The name accepted below
  // shows what may be used: letters, digits and the signs - / : and _.
  for (std::string_view name : {"", "has space", "dot.name", "quote\"", "snapshot\n"}) {
    EXPECT_FALSE(app::shell::emit_event(*app_, name, "null")) << name;
  }
  EXPECT_TRUE(app::shell::emit_event(*app_, "ok-name/with:all_kinds1", "null"));
  std::lock_guard g(m_);
  // Counts all events, not just those of one name, so a refused name that still got through would
  // show up here.
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].name, "ok-name/with:all_kinds1");
}

TEST_F(LifecycleTest, QuittingDuringASlowStartHidesAtOnceAndShutsTheCoreDown) {
  std::atomic<bool> release{false};
  // Keeps the start from ending until the test says so, which makes the quit below fall within it
  // every time.
  app::shell::CoreStartForTesting seam([&](kb::api::CoreOptions) {
    while (!release.load()) std::this_thread::sleep_for(5ms);  // polling pace; the start ends on the release
    return kb::util::Result<std::unique_ptr<kb::core::BroadcasterApi>, kb::api::CoreError>(
        std::unique_ptr<kb::core::BroadcasterApi>(new kb_test::FakeBroadcaster(core_)));
  });
  app::shell::start_core(*app_);
  app::shell::request_quit(*app_);
  ASSERT_TRUE(eventually([&] { return window_->has("hide"); }));
  // The window is gone for the user, but the program has to stay until the start has ended: the
  // core it yields must still be shut down.
  EXPECT_FALSE(window_->has("exit 0"));
  release.store(true);
  ASSERT_TRUE(eventually([&] { return window_->has("exit 0"); }, 60s));
  // This core was handed over only after the quit had been requested, and it is shut down all the
  // same.
  EXPECT_FALSE(core_.calls_of("shutdown").empty());
  EXPECT_TRUE(shell_->quitting.load());
  // No forwarder started: the page hears nothing more of this core.
  EXPECT_TRUE(events_named("snapshot").empty());
}

}  // namespace

// ---- the quit flow ----

class QuitFlowTest : public LifecycleTest {
protected:
  // The snapshot is set before the start, so a core that can be asked is on air from the first
  // moment and no quit can find it on standby.
  void go_on_air_fake() {
    kb::api::Snapshot s;
    s.role = kb::api::Role::OnAir;
    core_.set_snapshot(s);
    start_fake();
  }
  void request_quit() {
    app_->run_on_main([&] { app::shell::request_quit(*app_); });
  }
  // Answers on the main thread and returns when the callback has run. The assertion matters
  // because calling an empty function would throw.
  void answer(std::size_t i, bool confirmed) {
    auto a = window_->answer(i);
    ASSERT_TRUE(a) << "no confirmation " << i;
    app_->run_on_main([&] { a(confirmed); });
  }
  // Counts the calls that begin with "ask ": rfind with position 0 looks at the start only, and
  // each match adds 1.
  std::size_t asked() const {
    std::size_t n = 0;
    for (const auto& c : window_->calls()) n += c.rfind("ask ", 0) == 0;
    return n;
  }
  kb_test::CapturedLog log_;
};

TEST_F(QuitFlowTest, StandbyQuitsAtOnceWithoutAsking) {
  start_fake();  // the fake's snapshot says standby
  request_quit();
  ASSERT_TRUE(eventually([&] { return window_->has("exit 0"); }));
  // No further wait is needed: a question would have been recorded before the exit that has just
  // been seen.
  EXPECT_EQ(asked(), 0u);
  EXPECT_TRUE(shell_->quitting.load());
  EXPECT_TRUE(log_.contains("quit requested", "info"));
  EXPECT_FALSE(core_.calls_of("shutdown").empty());
}

TEST_F(QuitFlowTest, NoCoreYetOrAFailedOneQuitsWithoutAsking) {
  // Still starting: nothing stored.
  request_quit();
  ASSERT_TRUE(eventually([&] { return window_->has("exit 0"); }));
  EXPECT_EQ(asked(), 0u);

  // The first application has quit by now, so the failed start gets an application, a shell and a
  // window of its own.
  auto other = std::make_shared<LifecycleWindow>();
  auto started = app::HeadlessApp::start([](std::string_view, std::string) { return kb::util::Result<void, std::string>{}; });
  ASSERT_TRUE(started);
  auto failed_app = std::move(started).value();
  auto failed_shell = std::make_shared<app::shell::Shell>(kb::api::CoreOptions{});
  // Storing a text instead of a core is what a failed start leaves behind, so no start has to be
  // run for it.
  ASSERT_TRUE(failed_shell->core.store(std::string(R"({"code":"storage","detail":"x"})")));
  failed_app->manage(failed_shell);
  failed_app->manage<app::shell::MainWindow>(other);
  failed_app->run_on_main([&] { app::shell::request_quit(*failed_app); });
  ASSERT_TRUE(eventually([&] { return other->has("exit 0"); }));
  for (const auto& c : other->calls()) EXPECT_NE(c.rfind("ask ", 0), 0u) << c;
}

TEST_F(QuitFlowTest, OnAirAsksWithTheWindowInFrontAndCancelChangesNothing) {
  go_on_air_fake();
  request_quit();
  ASSERT_TRUE(eventually([&] { return asked() == 1; }));
  const auto calls = window_->calls();
  // The position of the first such call. One that was not made gives the length of the list, which
  // is not below the question's position, so a missing "show" fails the comparison as well.
  const auto at = [&](const std::string& c) { return std::find(calls.begin(), calls.end(), c) - calls.begin(); };
  EXPECT_LT(at("show"), at("ask Quit while on air?"));
  EXPECT_LT(at("focus"), at("ask Quit while on air?"));
  answer(0, false);
  // The answer has run; a quit it set off would show at once. Nothing may
  // happen in this time either: the wait proves nothing by itself.
  std::this_thread::sleep_for(100ms);  // nothing may happen in this time
  EXPECT_FALSE(window_->has("exit 0"));
  EXPECT_FALSE(window_->has("hide"));
  // This flag must stay down after a cancel: the core runs on, and the quit at the end of the test
  // has to be handled like a first one.
  EXPECT_FALSE(shell_->quitting.load());
  EXPECT_TRUE(core_.calls_of("shutdown").empty());
  EXPECT_FALSE(log_.contains("quit requested"));
  // A later quit asks again.
  request_quit();
  ASSERT_TRUE(eventually([&] { return asked() == 2; }));
}

TEST_F(QuitFlowTest, ConfirmLogsThenQuitsEvenWhenTheStationStoppedMeanwhile) {
  go_on_air_fake();
  request_quit();
  ASSERT_TRUE(eventually([&] { return asked() == 1; }));
  kb::api::Snapshot standby;
  // The station leaves the air while the question is open. The answer still counts, and the log
  // still says "while on air", because that was the state when the question was asked.
  core_.set_snapshot(standby);
  answer(0, true);
  ASSERT_TRUE(eventually([&] { return window_->has("exit 0"); }));
  EXPECT_TRUE(shell_->quitting.load());
  EXPECT_FALSE(core_.calls_of("shutdown").empty());
  // Only these three messages are kept, with their levels, as other lines may come between them.
  // Comparing the whole list catches a missing or repeated line as well as a wrong order.
  std::vector<std::string> order;
  for (const auto& l : log_.lines()) {
    if (l.message == "quit confirmed while on air" || l.message == "quit requested" ||
        l.message == "shutting down the core") {
      order.push_back(l.level + " " + l.message);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"warning quit confirmed while on air", "info quit requested",
                                             "info shutting down the core"}));
}

TEST_F(QuitFlowTest, TwoRequestsOpenTwoConfirmationsWithTheLabelsOfTheirTime) {
  go_on_air_fake();
  request_quit();
  ASSERT_TRUE(eventually([&] { return asked() == 1; }));
  app::shell::ShellLabels catalan;
  catalan.quitConfirmTitle = "Voleu sortir mentre sou en antena?";
  // Swapped while the first question is open. That one keeps its English title, so the labels are
  // read when a question opens and only later ones are in Catalan.
  shell_->replace_labels(catalan);
  request_quit();
  ASSERT_TRUE(eventually([&] { return asked() == 2; }));
  EXPECT_TRUE(window_->has("ask Quit while on air?"));
  EXPECT_TRUE(window_->has("ask Voleu sortir mentre sou en antena?"));
  // The first one's cancel leaves the second deciding.
  answer(0, false);
  // Can be checked at once, since the answer has already run on the main thread. A cancel closes
  // its own question only; it neither quits nor settles the other one.
  EXPECT_FALSE(window_->has("exit 0"));
  answer(1, true);
  ASSERT_TRUE(eventually([&] { return window_->has("exit 0"); }));
}
