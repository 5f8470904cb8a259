// The bounded queue's two sides share no lock: a send completes while the
// receiver is stuck in the middle of taking an item; a sleeping receiver is
// woken for every item (no lost wake-up); items sent while the last receiver
// goes are handed back or destroyed, never leaked.

#include "runtime/queue.hpp"
#include "runtime/tracked.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace rt = kestrun_broadcaster_core::runtime;
using namespace std::chrono_literals;

namespace {

// Generous limits that only guard against a hang.
constexpr auto kGuard = 30s;
constexpr auto kStuckGuard = 10s;

// Spins (yielding) until `done` holds or `limit` passes; returns `done()`.
template <typename Done>
bool eventually(Done done, std::chrono::steady_clock::duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  return done();
}

// Several producers each send one item at a time and wait until the consumer
// has it, so the consumer finds the queue empty and goes to sleep again and
// again. A lost wake-up leaves it asleep with an item queued, which its long
// timed receive then reports as `Timeout`.
TEST(BoundedQueueWake, SleepingReceiverGetsEveryItem) {
  constexpr int kProducers = 4;
  constexpr int kRounds = 3000;
  auto [tx, rx] = rt::bounded_channel<std::pair<int, int>>(4);

  std::vector<std::atomic<int>> acked(kProducers);
  for (auto& a : acked) a.store(-1);
  std::atomic<bool> consumer_gone{false};
  int received = 0;
  bool order_kept = true;
  std::optional<rt::RecvError> ended_with;

  std::thread consumer([r = std::move(rx), &acked, &consumer_gone, &received, &order_kept, &ended_with]() mutable {
    for (;;) {
      auto got = r.recv_for(kGuard);
      if (!got) {
        ended_with = got.error();
        break;
      }
      const auto [producer, seq] = *got;
      if (seq != acked[producer].load() + 1) order_kept = false;
      ++received;
      acked[producer].store(seq);
    }
    consumer_gone = true;
  });

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([t = tx, p, &acked, &consumer_gone]() mutable {
      for (int i = 0; i < kRounds; ++i) {
        auto sent = t.try_send({p, i});
        ASSERT_TRUE(sent) << "at most one item per producer is queued, so there is room";
        while (acked[p].load() < i && !consumer_gone.load()) std::this_thread::yield();
        if (consumer_gone.load()) return;
      }
    });
  }
  for (auto& t : producers) t.join();
  { auto gone = std::move(tx); }
  consumer.join();

  ASSERT_TRUE(ended_with.has_value());
  EXPECT_EQ(*ended_with, rt::RecvError::Closed) << "the consumer slept through an item";
  EXPECT_EQ(received, kProducers * kRounds);
  EXPECT_TRUE(order_kept);
}

// An item whose move blocks on a gate once armed, on the receiving thread
// only: it holds the receiver in the middle of taking it from the queue.
struct Gate {
  std::thread::id receiver;  // set before arming
  std::atomic<bool> armed{false};
  std::atomic<bool> inside{false};
  std::atomic<bool> open{false};
};

struct Held {
  Held(Gate& g, int v) : gate(&g), value(v) {}
  Held(Held&& o) noexcept : gate(o.gate), value(o.value) {
    if (gate->armed.load() && std::this_thread::get_id() == gate->receiver && gate->armed.exchange(false)) {
      gate->inside = true;
      while (!gate->open.load()) std::this_thread::yield();
    }
  }
  Held& operator=(Held&&) = delete;
  Gate* gate;
  int value;
};

// The consumer sleeps in a timed receive, is woken by the first item and
// stops while moving it out of the queue. Meanwhile other threads' sends all
// complete (the queue has room): nothing the receiver holds stalls a sender.
TEST(BoundedQueueWake, SendsCompleteWhileTheReceiverIsMidReceive) {
  constexpr int kSenders = 3;
  constexpr int kEach = 2;
  Gate gate;
  auto [tx, rx] = rt::bounded_channel<Held>(1 + kSenders * kEach);

  std::atomic<bool> receiving{false};
  std::vector<int> got;
  std::thread consumer([r = std::move(rx), &receiving, &got]() mutable {
    receiving = true;
    for (int k = 0; k < 1 + kSenders * kEach; ++k) {
      auto item = r.recv_for(kGuard);
      if (!item) return;
      got.push_back(item->value);
    }
  });
  ASSERT_TRUE(eventually([&] { return receiving.load(); }, kGuard));
  std::this_thread::sleep_for(20ms);  // most likely asleep in the receive by now; not required

  gate.receiver = consumer.get_id();
  gate.armed = true;
  ASSERT_TRUE(tx.try_send(Held(gate, 0)));
  ASSERT_TRUE(eventually([&] { return gate.inside.load(); }, kGuard)) << "the receiver never took the item";

  std::atomic<int> sent{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([t = tx, s, &gate, &sent, &refused]() mutable {
      for (int i = 0; i < kEach; ++i) {
        if (t.try_send(Held(gate, 1 + s * kEach + i))) ++sent;
        else ++refused;
      }
    });
  }
  const bool all_done = eventually([&] { return sent.load() + refused.load() == kSenders * kEach; }, kStuckGuard);
  const bool still_inside = !gate.open.load();
  gate.open = true;  // lets everything finish, even when the sends were stuck
  for (auto& t : senders) t.join();
  consumer.join();

  EXPECT_TRUE(all_done) << "a send waited for the receiver";
  EXPECT_TRUE(still_inside);
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(got.size(), static_cast<std::size_t>(1 + kSenders * kEach));
}

using kb_runtime_test::Tracked;

// Senders keep sending while the only receiver takes a few items and goes:
// every send after that fails with `Closed` and hands its item back, and once
// every handle is gone no item is left alive (those that raced with the
// receiver's going die with the queue).
TEST(BoundedQueueWake, ReceiverGoingDuringSendsLeaksNothing) {
  constexpr int kSenders = 3;
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> live{0};
    {
      auto [tx, rx] = rt::bounded_channel<Tracked>(4);
      std::atomic<int> closed_seen{0};
      std::vector<std::thread> senders;
      for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([t = tx, &live, &closed_seen]() mutable {
          for (;;) {
            auto r = t.try_send(Tracked(live));
            if (r) continue;
            if (r.error().kind == rt::SendFailure::Closed) {
              EXPECT_NE(r.error().item.live_, nullptr) << "the item comes back";
              ++closed_seen;
              return;
            }
            std::this_thread::yield();
          }
        });
      }
      for (int k = 0; k < 20; ++k) {
        auto r = rx.recv_for(kGuard);
        ASSERT_TRUE(r);
      }
      { auto gone = std::move(rx); }
      EXPECT_TRUE(tx.is_closed());
      for (auto& t : senders) t.join();
      EXPECT_EQ(closed_seen.load(), kSenders);
    }
    EXPECT_EQ(live.load(), 0) << "round " << round;
  }
}

}  // namespace
