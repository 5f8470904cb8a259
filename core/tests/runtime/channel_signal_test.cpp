// The two wake-up signals: Notify keeps one pending notification and wakes
// one waiter per notification; Event wakes every waiter and stays set.

#include "runtime/signal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace rt = kestrun_broadcaster_core::runtime;
using namespace std::chrono_literals;

namespace {

constexpr auto kGuard = 30s;

// Waits (with a failure guard) until `pred` holds.
template <typename Pred>
bool eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + kGuard;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(Notify, KeepsOnePendingNotificationWhileNobodyWaits) {
  rt::Notify n;
  EXPECT_FALSE(n.wait_for(1ms));
  n.notify_one();
  n.notify_one();
  n.notify_one();
  EXPECT_TRUE(n.wait_for(kGuard)) << "a notification given before the wait is kept";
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
      if (n.wait_for(kGuard)) ++woken;
    });
  }
  ASSERT_TRUE(eventually([&] { return entered.load() == kWaiters; }));
  // A waiter that has not reached its wait yet takes the pending notification
  // instead: the count is the same either way.
  n.notify_one();
  ASSERT_TRUE(eventually([&] { return woken.load() == 1; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woken.load(), 1) << "one notification, one waiter";
  n.notify_one();
  n.notify_one();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), kWaiters);
  EXPECT_FALSE(n.try_take()) << "every notification went to a waiter";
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
      if (e.wait_for(kGuard)) ++woken;
    });
  }
  std::this_thread::sleep_for(10ms);
  e.set();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), kWaiters);
  EXPECT_TRUE(e.is_set());
  EXPECT_TRUE(e.wait_for(0ms)) << "a later wait returns at once";
  e.wait();
}

}  // namespace
