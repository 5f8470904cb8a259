// Awaitable waits on the channels and signals, on plain io_contexts run by a
// thread or two: senders on plain threads or on another run time resume the
// awaiting coroutine; the one-shot reports a dropped sender; a multi-source
// wait with a deadline; a cancelled wait takes nothing.

#include "runtime/async.hpp"

#include <gtest/gtest.h>

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

namespace rt = kestrun_broadcaster_core::runtime;
using namespace std::chrono_literals;

namespace {

constexpr auto kAsyncGuard = 30s;

// An io_context run by `threads` threads until the loop is destroyed.
class Loop {
public:
  explicit Loop(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io.run(); });
  }
  ~Loop() {
    guard_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context io;

private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io);
  std::vector<std::thread> threads_;
};

// The task's result; a hang fails the whole run rather than blocking it.
template <typename T>
T finish(std::future<T> f) {
  if (f.wait_for(kAsyncGuard) != std::future_status::ready) {
    std::fprintf(stderr, "a task did not finish in time\n");
    std::abort();
  }
  return f.get();
}

// A coroutine's pause on its loop's own timer (pacing, never a proof).
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Takes items until the queue closes.
asio::awaitable<std::vector<int>> take_all(rt::Receiver<int> rx) {
  std::vector<int> got;
  for (;;) {
    auto r = co_await rt::async_recv(rx);
    if (!r) {
      EXPECT_EQ(r.error(), rt::RecvError::Closed);
      co_return got;
    }
    got.push_back(*r);
  }
}

TEST(Async, QueueReceiverResumedBySendersOnPlainThreads) {
  constexpr int kPerSender = 5000;
  Loop loop(2);
  auto [tx, rx] = rt::channel<int>();
  auto result = asio::co_spawn(loop.io, take_all(std::move(rx)), asio::use_future);
  std::vector<std::thread> senders;
  for (int s = 0; s < 2; ++s) {
    senders.emplace_back([t = tx, s]() mutable {
      for (int i = 0; i < kPerSender; ++i) ASSERT_TRUE(t.send(s * kPerSender + i));
    });
  }
  { auto gone = std::move(tx); }
  for (auto& t : senders) t.join();
  const auto got = finish(std::move(result));
  ASSERT_EQ(got.size(), 2u * kPerSender);
  std::vector<int> last{-1, kPerSender - 1};
  for (int v : got) {
    const int s = v / kPerSender;
    ASSERT_GT(v, last[s]) << "order of sender " << s;
    last[s] = v;
  }
}

asio::awaitable<rt::RecvError> await_reply_error(rt::OneshotReceiver<int> rx) {
  auto r = co_await rt::async_recv(rx);
  co_return r ? rt::RecvError::Empty : r.error();
}

asio::awaitable<int> await_reply(rt::OneshotReceiver<int> rx) {
  auto r = co_await rt::async_recv(rx);
  co_return r ? *r : -1;
}

asio::awaitable<void> answer_later(rt::OneshotSender<int> tx, int value) {
  co_await sleep_for(10ms);  // pacing: the asking side most likely waits by then
  EXPECT_TRUE(tx.send(value));
}

asio::awaitable<void> drop_later(rt::OneshotSender<int> tx) {
  co_await sleep_for(10ms);  // pacing: the asking side most likely waits by then
  auto gone = std::move(tx);
}

TEST(Async, OneshotAnsweredFromAnotherRunTime) {
  Loop asking(1);
  Loop answering(1);
  auto [tx, rx] = rt::oneshot<int>();
  auto asked = asio::co_spawn(asking.io, await_reply(std::move(rx)), asio::use_future);
  asio::co_spawn(answering.io, answer_later(std::move(tx), 42), asio::detached);
  EXPECT_EQ(finish(std::move(asked)), 42);
}

TEST(Async, OneshotReportsADroppedSender) {
  Loop asking(1);
  Loop answering(1);
  auto [tx, rx] = rt::oneshot<int>();
  auto asked = asio::co_spawn(asking.io, await_reply_error(std::move(rx)), asio::use_future);
  asio::co_spawn(answering.io, drop_later(std::move(tx)), asio::detached);
  EXPECT_EQ(finish(std::move(asked)), rt::RecvError::Closed);
}

asio::awaitable<rt::RecvError> await_reply_until(rt::OneshotReceiver<int> rx, rt::Clock::time_point due) {
  auto r = co_await rt::async_recv(rx, due);
  co_return r ? rt::RecvError::Empty : r.error();
}

TEST(Async, OneshotTimedWaitTimesOut) {
  Loop loop(1);
  auto [tx, rx] = rt::oneshot<int>();
  auto asked = asio::co_spawn(loop.io, await_reply_until(std::move(rx), rt::Clock::now() + 10ms), asio::use_future);
  EXPECT_EQ(finish(std::move(asked)), rt::RecvError::Timeout);
}

// Follows the changes until the channel closes; returns the values seen.
asio::awaitable<std::vector<int>> follow(rt::WatchReceiver<int> rx) {
  std::vector<int> seen;
  while (co_await rt::async_changed(rx)) seen.push_back(*rx.borrow());
  seen.push_back(*rx.borrow());
  co_return seen;
}

TEST(Async, WatchChangesFollowedUntilTheSenderGoes) {
  Loop loop(2);
  auto [tx, rx] = rt::watch<int>(0);
  auto followed = asio::co_spawn(loop.io, follow(std::move(rx)), asio::use_future);
  std::thread sender([t = std::move(tx)]() mutable {
    for (int v = 1; v <= 1000; ++v) t.send(int{v});
  });
  sender.join();
  const auto seen = finish(std::move(followed));
  ASSERT_FALSE(seen.empty());
  for (std::size_t i = 1; i < seen.size(); ++i) ASSERT_LE(seen[i - 1], seen[i]);
  EXPECT_EQ(seen.back(), 1000) << "the last value stays readable";
}

asio::awaitable<void> wait_notify(rt::Notify& n) { co_await rt::async_wait(n); }
asio::awaitable<void> wait_event(rt::Event& e) { co_await rt::async_wait(e); }

TEST(Async, SignalsResumeCoroutines) {
  Loop loop(2);
  rt::Notify n;
  rt::Event e;
  auto notified = asio::co_spawn(loop.io, wait_notify(n), asio::use_future);
  std::vector<std::future<void>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(asio::co_spawn(loop.io, wait_event(e), asio::use_future));
  // Pacing: the coroutines most likely wait by then; one that does not yet
  // finds the notification kept or the event set.
  std::this_thread::sleep_for(10ms);  // pacing (see above)
  n.notify_one();
  finish(std::move(notified));
  e.set();
  for (auto& w : waiting) finish(std::move(w));
  finish(asio::co_spawn(loop.io, wait_event(e), asio::use_future));  // stays set
}

// The cloud link's shape: requests, a stop flag and a due time.
asio::awaitable<std::size_t> wait_three(rt::Receiver<int>& rx, rt::WatchReceiver<bool>& stop,
                                        rt::Clock::time_point due) {
  rt::Recv item(rx);
  rt::Changed<bool> stopped(stop);
  rt::Deadline deadline(due);
  co_return co_await rt::async_wait_any(item, stopped, deadline);
}

TEST(Async, WaitAnyEndsOnTheFirstSource) {
  Loop loop(2);
  auto [tx, rx] = rt::channel<int>();
  auto [stop_tx, stop_rx] = rt::watch<bool>(false);

  EXPECT_EQ(finish(asio::co_spawn(loop.io, wait_three(rx, stop_rx, rt::Clock::now() + 10ms), asio::use_future)), 2u)
      << "nothing else: the due time";

  auto by_item = asio::co_spawn(loop.io, wait_three(rx, stop_rx, rt::Clock::now() + kAsyncGuard), asio::use_future);
  std::this_thread::sleep_for(10ms);  // pacing: an item sent before the wait fires it the same
  ASSERT_TRUE(tx.send(1));
  EXPECT_EQ(finish(std::move(by_item)), 0u);
  EXPECT_EQ(rx.try_recv().error(), rt::RecvError::Empty) << "the item was taken by the wait";

  auto by_stop = asio::co_spawn(loop.io, wait_three(rx, stop_rx, rt::Clock::now() + kAsyncGuard), asio::use_future);
  std::this_thread::sleep_for(10ms);  // pacing: a stop sent before the wait fires it the same
  stop_tx.send(true);
  EXPECT_EQ(finish(std::move(by_stop)), 1u);
}

asio::awaitable<int> drain_until_due(rt::Receiver<int>& rx, int limit) {
  rt::Deadline due(rt::Clock::now());
  int taken = 0;
  for (;;) {
    rt::Recv item(rx);
    if (co_await rt::async_wait_any(item, due) == 1) co_return taken;
    if (++taken >= limit) co_return taken;
  }
}

TEST(Async, FloodedQueueDoesNotHoldBackADueTime) {
  constexpr int kFlood = 100000;
  Loop loop(1);
  auto [tx, rx] = rt::channel<int>();
  for (int v = 0; v < kFlood; ++v) ASSERT_TRUE(tx.send(int{v}));
  EXPECT_LT(finish(asio::co_spawn(loop.io, drain_until_due(rx, kFlood), asio::use_future)), kFlood);
}

asio::awaitable<void> wait_item(rt::Receiver<int>& rx, std::atomic<bool>& waiting) {
  rt::Recv item(rx);
  waiting = true;
  co_await rt::async_wait_any(item);
  ADD_FAILURE() << "the wait ended without cancellation";
}

// The error a cancelled wait threw, caught on the run time's own thread.
asio::awaitable<std::error_code> wait_item_caught(rt::Receiver<int>& rx, std::atomic<bool>& waiting) {
  try {
    co_await wait_item(rx, waiting);
  } catch (const asio::system_error& e) {
    co_return e.code();
  }
  co_return std::error_code();
}

TEST(Async, CancelledWaitThrowsAndTakesNothing) {
  Loop loop(1);
  auto [tx, rx] = rt::channel<int>();
  asio::cancellation_signal cancel;
  std::atomic<bool> waiting{false};
  auto task = asio::co_spawn(loop.io, wait_item_caught(rx, waiting),
                             asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  while (!waiting) std::this_thread::sleep_for(1ms);  // poll interval
  asio::post(loop.io, [&] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(finish(std::move(task)), asio::error::operation_aborted);
  ASSERT_TRUE(tx.send(5));
  EXPECT_EQ(*rx.try_recv(), 5) << "the cancelled wait took nothing";
}

// A task still waiting when its run time goes away is destroyed with it and
// leaves the channel usable.
TEST(Async, WaitDestroyedWithItsRunTimeUnlinksFromTheSource) {
  auto [tx, rx] = rt::channel<int>();
  std::atomic<bool> waiting{false};
  {
    Loop loop(1);
    asio::co_spawn(loop.io, wait_item(rx, waiting), asio::detached);
    while (!waiting) std::this_thread::sleep_for(1ms);  // poll interval
  }
  ASSERT_TRUE(tx.send(6));  // would wake a waiter that no longer exists
  EXPECT_EQ(*rx.try_recv(), 6);
}

}  // namespace
