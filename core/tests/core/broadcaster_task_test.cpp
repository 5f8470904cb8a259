// Operations that run as tasks on the core's run time: where they run, how a
// failure or a cancellation comes back, and that a caller going away leaves
// them to finish. Also the order the core's locks are taken in.

#include "support/core_fixture.hpp"

#include "core/lock_order.hpp"
#include "core/run_on_core.hpp"
#include "runtime/runtime.hpp"
#include "runtime/signal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace kb_core_test {
namespace {

using namespace std::chrono_literals;
using kb::core::CoreCall;
using kb::core::CoreResult;
using kb::core::run_on_core;

asio::awaitable<CoreResult<std::string>> where_am_i(std::shared_ptr<Core>) { co_return own_thread_name(); }

asio::awaitable<CoreResult<int>> throws(std::shared_ptr<Core>) {
  throw std::runtime_error("the body broke");
  co_return 0;
}

asio::awaitable<CoreResult<int>> refuses(std::shared_ptr<Core>) { co_return kb::util::err(CoreError::no_config()); }

std::atomic<int> g_finished{0};

asio::awaitable<CoreResult<void>> slow(std::shared_ptr<Core>) {
  // Long enough that the caller is gone before the end; the test waits for
  // the count, not for this time.
  co_await kb::runtime::sleep_for(300ms);  // pacing (see above)
  g_finished.fetch_add(1);
  co_return CoreResult<void>{};
}

// Set by `held_until_cancelled` once it runs; each test that uses it makes a
// fresh one before the task starts.
std::shared_ptr<kb::runtime::Event> g_under_way;

asio::awaitable<CoreResult<void>> held_until_cancelled(std::shared_ptr<Core>) {
  g_under_way->set();
  // Never ends by itself in a test's time: only a cancellation ends it.
  co_await kb::runtime::sleep_for(24h);  // ends only by cancellation
  co_return CoreResult<void>{};
}

// Awaits `call` from a coroutine of another run time and says where it resumed.
asio::awaitable<std::pair<CoreResult<std::string>, std::string>> await_elsewhere(CoreCall<std::string> call) {
  auto result = co_await call.result();
  co_return std::make_pair(std::move(result), own_thread_name());
}

// Set by the test once it has let go of the core; the job of `leave_a_job`
// holds its reference until then.
std::shared_ptr<kb::runtime::Event> g_let_go;

// Leaves a blocking job holding the core, running on after the task until the
// test has released every other reference.
asio::awaitable<CoreResult<void>> leave_a_job(std::shared_ptr<Core> core) {
  auto job = core->handle.spawn_blocking([core, let_go = g_let_go] { let_go->wait(); });
  co_return CoreResult<void>{};
}

asio::awaitable<void> failing_loop(std::shared_ptr<Core>) {
  // A pause so that the loop is under way before it fails; nothing waits for it.
  co_await kb::runtime::sleep_for(10ms);  // pacing
  throw std::runtime_error("lost its way");
}

asio::awaitable<void> endless_loop(std::shared_ptr<Core>) {
  // A loop's pace; it ends only when the shutdown cuts it.
  for (;;) co_await kb::runtime::sleep_for(10ms);  // pacing
}

class CoreTask : public CoreTest {};

TEST_F(CoreTask, ALoopEndedByAnExceptionIsLoggedWithItsNameAndOneCutByTheShutdownIsNot) {
  kb_test::CapturedLog log;
  start();
  core().spawn("test loop", &failing_loop);
  core().spawn("quiet loop", &endless_loop);
  EXPECT_TRUE(kb_test::eventually([&] { return log.contains("test loop ended: lost its way", "error"); }));
  broadcaster_->shutdown();
  EXPECT_TRUE(kb_test::eventually([] { return count_threads_named("kestrun-core") == 0; }, kCoreThreadsEnd));
  EXPECT_FALSE(log.contains("quiet loop")) << "a loop cut off by the shutdown ends silently";
}

TEST_F(CoreTask, ACoreReleasedOnOneOfItsOwnThreadsGoesQuietly) {
  start();
  g_let_go = std::make_shared<kb::runtime::Event>();
  ASSERT_TRUE(run_on_core<void>(broadcaster_->core(), &leave_a_job).wait());
  std::weak_ptr<Core> weak = broadcaster_->core();
  broadcaster_->shutdown();
  broadcaster_.reset();
  EXPECT_FALSE(weak.expired()) << "the job still holds the core";
  g_let_go->set();
  EXPECT_TRUE(kb_test::eventually([&] { return weak.expired(); }))
      << "the last reference, held by a job on a core thread, released the core";
  EXPECT_TRUE(kb_test::eventually([] { return count_threads_named("kestrun-core") == 0; }, kCoreThreadsEnd));
}

TEST_F(CoreTask, TheBodyRunsOnACoreThreadAndGivesItsOwnResult) {
  start();
  auto name = run_on_core<std::string>(broadcaster_->core(), &where_am_i).wait();
  ASSERT_TRUE(name) << name.error().debug();
  EXPECT_EQ(*name, "kestrun-core");
  auto refused = run_on_core<int>(broadcaster_->core(), &refuses).wait();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CoreError::no_config()) << "the task's own error comes back unchanged";
}

TEST_F(CoreTask, AThrowingBodyGivesAnOtherErrorAndTheCoreStaysUsable) {
  start();
  auto failed = run_on_core<int>(broadcaster_->core(), &throws).wait();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), CoreError::other("core task failed: the body broke"));
  EXPECT_TRUE(run_on_core<std::string>(broadcaster_->core(), &where_am_i).wait());
}

TEST_F(CoreTask, CallsAfterShutdownFailAsATaskThatDidNotRun) {
  start();
  broadcaster_->shutdown();
  auto late = run_on_core<std::string>(broadcaster_->core(), &where_am_i).wait();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), CoreError::Kind::Other);
  EXPECT_EQ(late.error().detail()->rfind("core task failed: ", 0), 0u) << late.error().debug();
}

TEST_F(CoreTask, AShutdownCancelsATaskUnderWay) {
  start();
  g_under_way = std::make_shared<kb::runtime::Event>();
  auto call = run_on_core<void>(broadcaster_->core(), &held_until_cancelled);
  ASSERT_TRUE(g_under_way->wait_for(60s)) << "the task never started";
  broadcaster_->shutdown();
  auto cut = call.wait();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), CoreError::other("core task failed: cancelled"));
}

TEST_F(CoreTask, AwaitedFromAnotherRunTimeItResumesThere) {
  start();
  auto caller = kb::runtime::Runtime::current_thread("caller-rt");
  ASSERT_TRUE(caller);
  auto call = run_on_core<std::string>(broadcaster_->core(), &where_am_i);
  auto outcome = caller->block_on(await_elsewhere(std::move(call)));
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(outcome->first);
  EXPECT_EQ(*outcome->first, "kestrun-core") << "the body ran on the core";
  EXPECT_EQ(outcome->second, own_thread_name()) << "the caller resumed on its own run time";
}

TEST_F(CoreTask, ACallerThatGoesAwayLeavesTheTaskToFinish) {
  start();
  g_finished = 0;
  {
    auto dropped = run_on_core<void>(broadcaster_->core(), &slow);
  }
  std::thread waiter([b = *broadcaster_]() mutable { (void)run_on_core<void>(b.core(), &slow); });
  waiter.join();
  EXPECT_TRUE(kb_test::eventually([] { return g_finished.load() == 2; }))
      << "both tasks ran to their end without anyone waiting";
}

TEST_F(CoreTask, ACopyOfTheHandleOnAnotherThreadSharesTheCore) {
  start();
  // The core may publish at any moment (the tone's input state, say), so the
  // copy may only see a change the original sees too: both were current when
  // the copy subscribed, and only a later send sets them apart.
  broadcaster_->snapshots().mark_seen();
  Broadcaster copy = *broadcaster_;
  const bool copy_changed = copy.snapshots().has_changed();
  const bool original_changed = broadcaster_->snapshots().has_changed();
  EXPECT_TRUE(!copy_changed || original_changed) << "the snapshot current at subscription counts as seen";
  CoreResult<std::string> name = kb::util::err(CoreError::other("not run"));
  kb::api::Role role = kb::api::Role::OnAir;
  std::thread other([&] {
    name = run_on_core<std::string>(copy.core(), &where_am_i).wait();
    role = copy.role();
  });
  other.join();
  ASSERT_TRUE(name);
  EXPECT_EQ(role, kb::api::Role::Standby);
  EXPECT_EQ(copy.core(), broadcaster_->core());
}

TEST(LockOrder, TakingAnEarlierLockInsideALaterOneAborts) {
  if (!kb::core::kLockOrderChecked) GTEST_SKIP() << "the order is checked in debug and sanitizer builds";
  using kb::core::RankedMutex;
  namespace rank = kb::core::rank;
  EXPECT_DEATH(
      {
        RankedMutex state(rank::kState);
        RankedMutex drive(rank::kDrive);
        auto a = kb::util::lock(state);
        auto b = kb::util::lock(drive);
      },
      "lock order: taking \"drive\" while holding \"state\"");
  EXPECT_DEATH(
      {
        RankedMutex persist(rank::kPersist);
        RankedMutex secrets(rank::kSecrets);
        auto a = kb::util::lock(persist);
        auto b = kb::util::lock(secrets);
      },
      "taking \"secrets\" while holding \"persist\"");
  EXPECT_DEATH(
      {
        RankedMutex file(rank::kSnapshotFile);
        RankedMutex sinks(rank::kSinks);
        auto a = kb::util::lock(file);
        auto b = kb::util::lock(sinks);
      },
      "alone or innermost");
  // The documented order itself is fine, and so is a leaf innermost.
  RankedMutex drive(rank::kDrive);
  RankedMutex secrets(rank::kSecrets);
  RankedMutex persist(rank::kPersist);
  RankedMutex state(rank::kState);
  RankedMutex sinks(rank::kSinks);
  RankedMutex leaf(rank::kInhibitor);
  {
    auto d = kb::util::lock(drive);
    auto s = kb::util::lock(secrets);
  }
  auto d = kb::util::lock(drive);
  auto p = kb::util::lock(persist);
  auto s = kb::util::lock(state);
  auto k = kb::util::lock(sinks);
  auto l = kb::util::lock(leaf);
}

}  // namespace
}  // namespace kb_core_test
