// The headless application handle, replies and the shell's core slot: the
// main thread's jobs, answers delivered once and only on the main thread,
// events, and the set-once cell that other threads read while it is written.

#include "ipc_harness.hpp"

#include "app/errors.hpp"
#include "support/fake_broadcaster.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace ipc_test {
namespace {

TEST(HeadlessApp, JobsRunOnTheMainThreadInPostingOrder) {
  Harness h;
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<bool> all_on_main{true};
  std::thread poster([&] {
    EXPECT_FALSE(h.app().main_thread()->is_current());
    for (int i = 0; i < 100; ++i) {
      // i is captured by value because the job may run after the loop has moved on. The rest is
      // captured by reference, so the jobs must finish before this test's locals go.
      h.app().main_thread()->post([&, i] {
        if (!h.app().main_thread()->is_current() || std::this_thread::get_id() != h.main_id()) all_on_main = false;
        std::lock_guard guard(mutex);
        order.push_back(i);
      });
    }
  });
  poster.join();
  // Jobs run in posting order, so an empty job posted after the join comes behind the other
  // hundred. Once it has run, order is complete and can be checked.
  h.app().run_on_main([] {});
  std::lock_guard guard(mutex);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  EXPECT_TRUE(all_on_main);
}

// The event is emitted off the main thread and must be recorded with the emitting thread's id:
// unlike a reply, an event is not moved to the main thread first.
TEST(HeadlessApp, EventsAreRecordedWithTheirThread) {
  Harness h;
  std::thread::id from;
  std::thread t([&] {
    from = std::this_thread::get_id();
    EXPECT_TRUE(h.app().emit("snapshot", R"({"gainDb":1.0})"));
  });
  t.join();
  const auto events = h.emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "snapshot");
  EXPECT_EQ(events[0].payload, R"({"gainDb":1.0})");
  EXPECT_EQ(events[0].thread, from);
}

TEST(Reply, AnAnswerFromAnotherThreadArrivesOnceOnTheMainThread) {
  Harness h;
  std::mutex mutex;
  std::vector<std::pair<app::ipc::Answer, std::thread::id>> got;
  {
    // got and mutex are declared outside this block because the answer may be delivered after
    // reply itself has been destroyed.
    app::ipc::Reply reply(h.app().main_thread(), [&](app::ipc::Answer a) {
      std::lock_guard guard(mutex);
      got.emplace_back(std::move(a), std::this_thread::get_id());
    });
    // The join puts resolve("1") ahead of the other two calls, so the first answer wins and both
    // the reject and the later resolve("3") must be dropped.
    std::thread worker([&] {
      reply.resolve("1");
      reply.reject("2");
    });
    worker.join();
    reply.resolve("3");
  }
  h.app().run_on_main([] {});
  std::lock_guard guard(mutex);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, (app::ipc::Answer{true, "1"}));
  EXPECT_EQ(got[0].second, h.main_id());
}

TEST(Reply, ACommandCutOffByTheShutdownIsRejectedAsCancelled) {
  kb_test::FakeBroadcaster fake;
  fake.hold("go_on_air");
  // Declared before the harness so that it outlives the shutdown and can still be asked for its
  // answer.
  std::optional<Pending> pending;
  {
    Harness h;
    ASSERT_TRUE(h.shell().core.store(fake.clone()));
    pending = h.start("go_on_air");
    // Without this wait the harness could end before the command had reached the core, and the
    // test would not cover a command cut off halfway.
    ASSERT_TRUE(fake.wait_for_calls("go_on_air"));
  }
  EXPECT_EQ(pending->wait().answer,
            (app::ipc::Answer{false, app::shell_error_json("other", "the command was cancelled")}));
  // Released only after the answer was checked, so the held call cannot complete normally and hide
  // the cancellation.
  fake.release("go_on_air");
}

TEST(CoreSlot, IsWrittenOnceAndReadersSeeNothingOrTheWhole) {
  kb_test::FakeBroadcaster fake;
  app::shell::Shell shell{kb::api::CoreOptions{}};
  EXPECT_EQ(shell.core.get(), nullptr);
  ASSERT_EQ(shell.broadcaster().error(),
            R"({"code":"core_unavailable","detail":"the audio core is still starting"})");

  // Readers on other threads while the one writer stores the core.
  std::atomic<bool> stop{false};
  // Counts reads that saw neither valid state: a success holding a null handle, or an error other
  // than the starting one.
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto b = shell.broadcaster();
        if (b && !*b) ++torn;
        if (!b && b.error().find("still starting") == std::string::npos) ++torn;
      }
    });
  }
  std::thread writer([&] { EXPECT_TRUE(shell.core.store(fake.clone())); });
  writer.join();
  // A second store is refused. The readers are still running here, so if the late error did
  // replace the core, they could count it as torn.
  EXPECT_FALSE(shell.core.store(std::string(R"({"code":"other","detail":"late"})")));
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn.load(), 0);

  // Each caller gets a handle of its own, gone when the caller lets go.
  auto one = shell.broadcaster();
  auto two = shell.broadcaster();
  ASSERT_TRUE(one && two);
  EXPECT_NE(one->get(), two->get());
  // Four handles are one, two, the fake held by the test and the clone held by the slot. Resetting
  // the first two leaves 2.
  EXPECT_EQ(fake.handles(), 4);
  one->reset();
  two->reset();
  EXPECT_EQ(fake.handles(), 2);
}

TEST(CoreSlot, AHandleTakenFromTheShellFollowsTheCoresChannels) {
  kb_test::FakeBroadcaster fake;
  app::shell::Shell shell{kb::api::CoreOptions{}};
  ASSERT_TRUE(shell.core.store(fake.clone()));
  auto core = shell.broadcaster();
  ASSERT_TRUE(core);
  auto& snapshots = (*core)->snapshots();
  auto& levels = (*core)->levels();
  // A fresh handle starts with the current value marked as seen, so has_changed() turns true only
  // through the publishing below.
  EXPECT_FALSE(snapshots.has_changed());
  kb::api::Snapshot snap;
  snap.gain_db = 7.5f;
  fake.publish_snapshot(snap);
  kb::api::Levels lv;
  lv.loudness_lufs = -14.0f;
  fake.publish_levels(lv);
  ASSERT_TRUE(snapshots.changed_for(std::chrono::seconds(1)));
  EXPECT_EQ(snapshots.borrow()->gain_db, 7.5f);
  ASSERT_TRUE(levels.changed_for(std::chrono::seconds(1)));
  EXPECT_EQ(levels.borrow()->loudness_lufs, -14.0f);
  // A second handle has marks of its own: what the first has seen, it has not.
  auto later = shell.broadcaster();
  ASSERT_TRUE(later);
  // This handle was taken after 7.5 was published, yet it reports a change: the wait above marked
  // the value as seen for the first handle alone.
  EXPECT_TRUE((*later)->snapshots().has_changed());
  EXPECT_FALSE(snapshots.has_changed());
  EXPECT_EQ((*later)->snapshots().borrow()->gain_db, 7.5f);
}

}  // namespace
}  // namespace ipc_test
