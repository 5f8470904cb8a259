// The two wake-up signals: Notify keeps one pending notification and wakes
// one waiter per notification; Event wakes every waiter and stays set.

#include "runtime/signal.hpp"
#include "runtime/wait.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace rt = kestrun_broadcaster_core::runtime;
using namespace std::chrono_literals;

namespace {

constexpr auto kSignalGuard = 30s;

// Waits (with a failure guard) until `pred` holds.
template <typename Pred>
bool eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + kSignalGuard;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);  // poll interval
  }
  return true;
}

TEST(Notify, KeepsOnePendingNotificationWhileNobodyWaits) {
  rt::Notify n;
  EXPECT_FALSE(n.wait_for(1ms));
  n.notify_one();
  n.notify_one();
  n.notify_one();
  EXPECT_TRUE(n.wait_for(kSignalGuard)) << "a notification given before the wait is kept";
  EXPECT_FALSE(n.wait_for(5ms)) << "several notifications merge into one";
  n.notify_one();
  EXPECT_TRUE(n.try_take());
  EXPECT_FALSE(n.try_take());
}

TEST(Notify, EachNotificationWakesOneWaiter) {
  rt::Notify n;
  constexpr int kWaiters = 3;
  std::atomic<int> entered{0};
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      ++entered;
      if (n.wait_for(kSignalGuard)) ++woken;
    });
  }
  ASSERT_TRUE(eventually([&] { return entered.load() == kWaiters; }));
  // A waiter that has not reached its wait yet takes the pending notification
  // instead: the count is the same either way.
  n.notify_one();
  ASSERT_TRUE(eventually([&] { return woken.load() == 1; }));
  // Nothing may happen in this time: a second waiter woken by the one
  // notification would show by then. The wakes that should come are counted.
  std::this_thread::sleep_for(20ms);  // nothing may happen (see above)
  EXPECT_EQ(woken.load(), 1) << "one notification, one waiter";
  n.notify_one();
  n.notify_one();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), kWaiters);
  EXPECT_FALSE(n.try_take()) << "every notification went to a waiter";
}

TEST(Notify, NotifyWaitersWakesEveryCurrentWaiterAndKeepsNothing) {
  rt::Notify n;
  n.notify_waiters();
  EXPECT_FALSE(n.try_take()) << "nobody waited: nothing is kept";

  constexpr int kWaiters = 3;
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      if (n.wait_for(kSignalGuard)) ++woken;
    });
  }
  // A waiter that has not reached its wait yet misses a round; the next one
  // reaches it. Every round wakes all who wait, never more than one each.
  ASSERT_TRUE(eventually([&] {
    n.notify_waiters();
    return woken.load() == kWaiters;
  }));
  for (auto& t : waiters) t.join();
  EXPECT_FALSE(n.try_take()) << "no notification is left over for later waiters";
  EXPECT_FALSE(n.wait_for(5ms));

  // A pending single notification is neither taken nor doubled by it.
  n.notify_one();
  n.notify_waiters();
  EXPECT_TRUE(n.try_take());
  EXPECT_FALSE(n.try_take());
}

TEST(Notify, AWaiterLeavingByAnotherCaseDoesNotPassABroadcastOn) {
  // When both cases are ready the waiter picks one at random: a few rounds
  // make it leave by the other case with the broadcast in hand.
  for (int round = 0; round < 20; ++round) {
    rt::Notify n;
    rt::Notify other;
    std::atomic<bool> waiting{false};
    std::thread waiter([&] {
      rt::Notified a(n);
      rt::Notified b(other);
      waiting = true;
      (void)rt::wait_any(b, a);
    });
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
    // Pacing: the waiter has most likely armed both cases by then; when it has
    // not, nothing is kept for it either, and the check holds the same.
    std::this_thread::sleep_for(2ms);  // pacing (see above)
    other.notify_one();
    n.notify_waiters();
    waiter.join();
    EXPECT_FALSE(n.try_take()) << "a broadcast is for the waiters of its moment only";
  }
}

TEST(Event, WakesEveryWaiterAndStaysSet) {
  rt::Event e;
  EXPECT_FALSE(e.is_set());
  EXPECT_FALSE(e.wait_for(1ms));
  constexpr int kWaiters = 4;
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      if (e.wait_for(kSignalGuard)) ++woken;
    });
  }
  // Pacing: most waiters are blocked by then; one that is not sees the event set.
  std::this_thread::sleep_for(10ms);  // pacing (see above)
  e.set();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), kWaiters);
  EXPECT_TRUE(e.is_set());
  EXPECT_TRUE(e.wait_for(0ms)) << "a later wait returns at once";
  e.wait();
}

}  // namespace
