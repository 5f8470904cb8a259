// The single-value channel: replace-if-different decided under the lock, seen
// marks per receiver, never an older value after a newer, closing.

#include "runtime/watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <thread>
#include <vector>

namespace rt = kestrun_broadcaster_core::runtime;
using namespace std::chrono_literals;

namespace {

constexpr auto kWatchGuard = 30s;

TEST(Watch, SendIfDifferentReplacesOnlyOnChange) {
  auto [tx, rx] = rt::watch<int>(1);
  EXPECT_FALSE(tx.send_if_different(1));
  EXPECT_FALSE(rx.has_changed()) << "an equal value is no change";
  EXPECT_TRUE(tx.send_if_different(2));
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(*rx.borrow(), 2);
  tx.send(2);  // a plain send replaces even an equal value
  rx.mark_seen();
  tx.send(2);
  EXPECT_TRUE(rx.has_changed());
}

TEST(Watch, SeenMarksBelongToEachReceiver) {
  auto [tx, first] = rt::watch<int>(0);
  EXPECT_FALSE(first.has_changed()) << "the first value counts as seen";
  tx.send(1);
  auto late = tx.subscribe();
  EXPECT_FALSE(late.has_changed()) << "a new subscription counts the current value as seen";
  EXPECT_TRUE(first.has_changed());

  auto copy = first;  // keeps first's mark: 1 unseen
  EXPECT_EQ(*first.borrow(), 1);
  EXPECT_TRUE(first.has_changed()) << "borrow does not mark";
  EXPECT_EQ(*first.borrow_and_mark(), 1);
  EXPECT_FALSE(first.has_changed());
  EXPECT_TRUE(copy.has_changed()) << "a copy marks on its own";
  ASSERT_TRUE(copy.changed_for(kWatchGuard));
  EXPECT_FALSE(copy.has_changed());
  EXPECT_EQ(copy.changed_for(5ms).error(), rt::RecvError::Timeout);
}

TEST(Watch, ValueOutlivesTheSenderAndSendingNeedsNoReceiver) {
  auto [tx, rx] = rt::watch<int>(0);
  { auto gone = std::move(rx); }
  tx.send(5);  // nobody listens: still fine
  auto rx2 = tx.subscribe();
  EXPECT_EQ(*rx2.borrow(), 5);
  tx.send(6);
  { auto gone = std::move(tx); }
  EXPECT_TRUE(rx2.is_closed());
  EXPECT_EQ(*rx2.borrow(), 6);
  EXPECT_TRUE(rx2.changed()) << "an unseen value is reported before the closing";
  EXPECT_EQ(rx2.changed().error(), rt::RecvError::Closed);
  EXPECT_EQ(*rx2.borrow(), 6);
}

TEST(Watch, WaiterWokenBySendAndByClose) {
  auto [tx, rx] = rt::watch<int>(0);
  std::thread sender([t = std::move(tx)]() mutable {
    // Pacing: the waiter has most likely blocked before the send and again
    // before the close; either comes through the same when it has not.
    std::this_thread::sleep_for(20ms);  // pacing (see above)
    t.send(1);
    std::this_thread::sleep_for(20ms);  // pacing (see above)
  });
  ASSERT_TRUE(rx.changed_for(kWatchGuard));
  EXPECT_EQ(*rx.borrow(), 1);
  EXPECT_EQ(rx.changed_for(kWatchGuard).error(), rt::RecvError::Closed);
  sender.join();
}

// Racing publishers of the same value: exactly one of them replaces it each
// round, which holds only when the comparison and the store are one step.
TEST(Watch, SendIfDifferentIsDecidedUnderTheLock) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  auto [tx, rx] = rt::watch<int>(-1);
  std::atomic<int> replaced{0};
  std::barrier sync(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, sender = &tx] {
      for (int r = 0; r < kRounds; ++r) {
        sync.arrive_and_wait();
        if (sender->send_if_different(r)) ++replaced;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(replaced.load(), kRounds);
}

// Readers, some waiting for changes, some only borrowing, never see a value
// go back while the sender counts up; the waiting ones see the last value.
TEST(Watch, ReadersNeverSeeAnOlderValueAfterANewer) {
  constexpr int kLast = 50000;
  auto [tx, rx] = rt::watch<int>(0);
  std::vector<std::thread> readers;
  std::atomic<int> failures{0};
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([r = rx, i, &failures]() mutable {
      int last = -1;
      for (;;) {
        if (i == 0) {
          if (!r.changed_for(kWatchGuard)) break;
        }
        const int v = *r.borrow_and_mark();
        if (v < last) ++failures;
        last = v;
        if (v == kLast) break;
        if (i != 0) std::this_thread::yield();
      }
      if (last != kLast) ++failures;
    });
  }
  for (int v = 1; v <= kLast; ++v) tx.send(int{v});
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
