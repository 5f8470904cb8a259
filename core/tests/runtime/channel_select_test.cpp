// Waiting on several sources at once: exactly one case fires and only it
// takes; a case that loses the race takes nothing; a flooded source does not
// starve a due deadline or a pending notification.

#include "runtime/oneshot.hpp"
#include "runtime/queue.hpp"
#include "runtime/signal.hpp"
#include "runtime/wait.hpp"
#include "runtime/watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace rt = kestrun_broadcaster_core::runtime;
using namespace std::chrono_literals;

namespace {

constexpr auto kSelectGuard = 30s;

// With a queued item and a pending notification both ready, one wait takes
// exactly one of them and leaves the other as it was; over many rounds both
// get picked.
TEST(WaitAny, TakesFromExactlyOneReadySource) {
  auto [tx, rx] = rt::channel<int>();
  rt::Notify n;
  int picked_queue = 0;
  int picked_notify = 0;
  for (int round = 0; round < 200; ++round) {
    ASSERT_TRUE(tx.send(int{round}));
    n.notify_one();
    rt::Recv item(rx);
    rt::Notified notified(n);
    const auto i = rt::wait_any(item, notified);
    if (i == 0) {
      ++picked_queue;
      EXPECT_EQ(*item.take(), round);
      EXPECT_TRUE(n.try_take()) << "the notification was left alone";
    } else {
      ASSERT_EQ(i, 1u);
      ++picked_notify;
      EXPECT_EQ(*rx.try_recv(), round) << "the item was left alone";
    }
    EXPECT_EQ(rx.try_recv().error(), rt::RecvError::Empty);
    EXPECT_FALSE(n.try_take());
  }
  EXPECT_GT(picked_queue, 0);
  EXPECT_GT(picked_notify, 0);
}

// Every kind of case wakes a blocked wait, and reports itself.
TEST(WaitAny, EachSourceWakesTheWait) {
  enum Kind { kQueue, kReply, kWatch, kNotify, kEvent, kDeadline };
  for (int kind = kQueue; kind <= kDeadline; ++kind) {
    SCOPED_TRACE(kind);
    auto [qtx, qrx] = rt::channel<int>();
    auto [otx, orx] = rt::oneshot<int>();
    auto [wtx, wrx] = rt::watch<int>(0);
    rt::Notify n;
    rt::Event e;
    std::thread poke([&, kind] {
      // Pacing: the wait has most likely blocked by then; the case it reports
      // is the same if it has not.
      std::this_thread::sleep_for(10ms);  // pacing (see above)
      switch (kind) {
        case kQueue: EXPECT_TRUE(qtx.send(1)); break;
        case kReply: EXPECT_TRUE(otx.send(2)); break;
        case kWatch: wtx.send(3); break;
        case kNotify: n.notify_one(); break;
        case kEvent: e.set(); break;
        default: break;
      }
    });
    rt::Recv item(qrx);
    rt::Reply<int> reply(orx);
    rt::Changed<int> change(wrx);
    rt::Notified notified(n);
    rt::Signalled signalled(e);
    // The deadline case fires on its own; the others have a far one as a guard.
    rt::Deadline due = rt::Deadline::after(kind == kDeadline ? 20ms : kSelectGuard);
    const auto i = rt::wait_any(item, reply, change, notified, signalled, due);
    poke.join();
    EXPECT_EQ(i, static_cast<std::size_t>(kind));
  }
}

// A sender gone counts as ready: the wait ends with `Closed`.
TEST(WaitAny, ClosedQueueAndDroppedReplyFire) {
  auto [tx, rx] = rt::channel<int>();
  auto [otx, orx] = rt::oneshot<int>();
  { auto gone = std::move(otx); }
  rt::Reply<int> reply(orx);
  rt::Deadline due = rt::Deadline::after(kSelectGuard);
  ASSERT_EQ(rt::wait_any(reply, due), 0u);
  EXPECT_EQ(reply.take().error(), rt::RecvError::Closed);

  { auto gone = std::move(tx); }
  rt::Recv item(rx);
  ASSERT_EQ(rt::wait_any(item, due), 0u);
  EXPECT_EQ(item.take().error(), rt::RecvError::Closed);
}

// Several threads wait on the same queue (each with its own notification and
// deadline cases); every item is taken by exactly one of them.
TEST(WaitAny, WaitersThatLoseTheRaceTakeNothing) {
  constexpr int kWaiters = 4;
  constexpr int kItems = 20000;
  auto [tx, rx] = rt::channel<int>();
  rt::Notify idle;  // never notified
  std::vector<std::vector<int>> got(kWaiters);
  std::vector<std::thread> waiters;
  for (int w = 0; w < kWaiters; ++w) {
    waiters.emplace_back([r = rx, &idle, &mine = got[w]]() mutable {
      for (;;) {
        rt::Recv item(r);
        rt::Notified notified(idle);
        rt::Deadline due = rt::Deadline::after(kSelectGuard);
        const auto i = rt::wait_any(notified, item, due);
        if (i != 1) {
          ADD_FAILURE() << "case " << i << " fired";
          return;
        }
        auto v = item.take();
        if (!v) return;  // closed
        mine.push_back(*v);
      }
    });
  }
  // A plain consumer races the waiters too.
  auto plain_rx = std::move(rx);
  std::vector<int> plain;
  for (int v = 0; v < kItems; ++v) {
    ASSERT_TRUE(tx.send(int{v}));
    if (v % 7 == 0) {
      if (auto r = plain_rx.try_recv()) plain.push_back(*r);
    }
  }
  { auto gone = std::move(tx); }
  for (auto& t : waiters) t.join();
  std::vector<int> count(kItems, 0);
  for (int v : plain) ++count[v];
  for (const auto& mine : got) {
    for (int v : mine) ++count[v];
  }
  for (int v = 0; v < kItems; ++v) ASSERT_EQ(count[v], 1) << "item " << v;
}

// A queue that never runs dry must not hold back a deadline that is due, nor
// a pending notification: the random first pick gives each its turn.
TEST(WaitAny, FloodedQueueDoesNotStarveOtherSources) {
  constexpr int kFlood = 100000;
  auto [tx, rx] = rt::channel<int>();
  for (int v = 0; v < kFlood; ++v) ASSERT_TRUE(tx.send(int{v}));
  std::atomic<bool> stop{false};
  std::thread flood([&, t = tx]() mutable {
    while (!stop.load()) {
      if (!t.send(0)) return;
      std::this_thread::yield();
    }
  });

  rt::Deadline due(rt::Clock::now());  // due at once
  int taken = 0;
  for (;;) {
    rt::Recv item(rx);
    if (rt::wait_any(item, due) == 1 || ++taken == kFlood) break;
  }
  EXPECT_LT(taken, kFlood) << "the due deadline waited for the queue to run dry";

  rt::Notify heartbeat_now;
  heartbeat_now.notify_one();
  taken = 0;
  for (;;) {
    rt::Recv item(rx);
    rt::Notified notified(heartbeat_now);
    if (rt::wait_any(item, notified) == 1 || ++taken == kFlood) break;
  }
  EXPECT_LT(taken, kFlood) << "the notification waited for the queue to run dry";
  stop = true;
  flood.join();
}

// A notification handed to a waiter that then takes something else is not
// lost: it goes on to another waiter, or stays pending.
TEST(WaitAny, NotificationNotTakenIsPassedOn) {
  rt::Notify n;
  rt::BlockingWaiter w1;
  rt::BlockingWaiter w2;
  {
    rt::Notified first(n);
    rt::Notified second(n);
    first.arm(w1);
    second.arm(w2);
    n.notify_one();  // handed to `first`
    first.disarm();  // `first` went for another source: on to `second`
    EXPECT_TRUE(second.poll());
    EXPECT_FALSE(n.try_take());
    n.notify_one();  // handed to `second`
    second.disarm();  // nobody else waits: stays pending
  }
  EXPECT_TRUE(n.try_take());
  EXPECT_FALSE(n.try_take());
}

}  // namespace
