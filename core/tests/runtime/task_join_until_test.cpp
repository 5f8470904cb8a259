// The timed await of a task: giving up ends only the wait, never the task.

#include "runtime/async.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

namespace {

namespace krt = kestrun_broadcaster_core::runtime;
using namespace std::chrono_literals;

TEST(TaskJoinUntil, GivingUpLeavesTheTaskRunningAndAwaitableAgain) {
  auto workers = krt::Runtime::multi_thread(1, "join-until-w");
  ASSERT_TRUE(workers);
  auto waiter = krt::Runtime::current_thread("join-until-c");
  ASSERT_TRUE(waiter);
  auto go = std::make_shared<std::atomic<bool>>(false);
  auto task = workers.value().handle().spawn([go]() -> asio::awaitable<int> {
    while (!go->load()) co_await krt::sleep_for(1ms);  // poll interval
    co_return 7;
  });

  auto outcome = waiter.value().block_on([](krt::Task<int>& t, std::shared_ptr<std::atomic<bool>> flag)
                                             -> asio::awaitable<std::pair<bool, int>> {
    auto first = co_await t.async_join_until(krt::Clock::now() + 30ms);
    const bool timed_out = !first.has_value();
    flag->store(true);
    auto second = co_await t.async_join_until(krt::Clock::now() + 10s);
    co_return std::pair<bool, int>{timed_out, second && *second ? **second : -1};
  }(task, go));
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome.value().first);
  EXPECT_EQ(outcome.value().second, 7);
  EXPECT_FALSE(task.valid());
}

TEST(TaskJoinUntil, AResultThereWhenTheTimeIsUpWins) {
  auto waiter = krt::Runtime::current_thread("join-until-d");
  ASSERT_TRUE(waiter);
  auto task = waiter.value().handle().spawn([]() -> asio::awaitable<int> { co_return 3; });
  auto outcome = waiter.value().block_on([](krt::Task<int>& t) -> asio::awaitable<int> {
    // Yields to the run time, where the task queued first runs to its end
    // before this timer's turn; the check needs its result there.
    co_await krt::sleep_for(5ms);  // a yield (see above)
    auto r = co_await t.async_join_until(krt::Clock::now() - 1s);
    co_return r && *r ? **r : -1;
  }(task));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome.value(), 3);
}

}  // namespace
