// The unbounded and bounded queues: nothing lost or duplicated under several
// producers and consumers, order kept per producer, closing from either side,
// full versus closed.

#include "runtime/queue.hpp"
#include "runtime/tracked.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace rt = kestrun_broadcaster_core::runtime;
using namespace std::chrono_literals;

namespace {

// A generous limit that only guards against a hang.
constexpr auto kQueueGuard = 30s;

// Tags each item with its origin, so the checks can index by producer and compare seq, which runs
// from 0 within each producer.
struct Item {
  int producer;
  int seq;
};

using kb_runtime_test::Tracked;

// Several producers push numbered items, several consumers take them until
// the queue closes. Checks every item arrived once, in producer order per
// consumer. `Send` pushes one item (retrying on a full queue).
template <typename Tx, typename Rx, typename Send>
void run_many_to_many(Tx tx, Rx rx, Send send) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 3;
  constexpr int kPerProducer = 20000;

  std::vector<std::vector<Item>> got(kConsumers);
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    // Each consumer owns a receiver copy and writes only its own vector, so got needs no lock. It
    // has its full size before any thread starts, which keeps the references valid.
    consumers.emplace_back([rx, &mine = got[c]]() mutable {
      for (;;) {
        auto r = rx.recv_for(kQueueGuard);
        if (!r) {
          EXPECT_EQ(r.error(), rt::RecvError::Closed);
          return;
        }
        mine.push_back(*r);
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // The send callable is borrowed by reference, which holds because the producers are joined
    // before this function returns.
    producers.emplace_back([tx, p, &send]() mutable {
      for (int i = 0; i < kPerProducer; ++i) send(tx, Item{p, i});
    });
  }
  {
    Rx gone = std::move(rx);  // only the consumers' copies remain
    // Moving the handle into a local destroys it at the closing brace. A sender left here would
    // keep the queue open, and the consumers would end with Timeout instead of Closed.
    Tx gone_tx = std::move(tx);
  }
  for (auto& t : producers) t.join();
  for (auto& t : consumers) t.join();  // ends only once every sender is gone

  std::vector<std::vector<int>> seen(kProducers, std::vector<int>(kPerProducer, 0));
  for (const auto& mine : got) {
    // Starting at -1 lets seq 0 pass. Gaps are fine because other consumers take items too: 0, 3,
    // 7 passes, while 3, 3 or 7, 3 fails.
    std::vector<int> last(kProducers, -1);
    for (const Item& it : mine) {
      ASSERT_GT(it.seq, last[it.producer]) << "order of producer " << it.producer;
      last[it.producer] = it.seq;
      ++seen[it.producer][it.seq];
    }
  }
  // The order check can't see a loss or an item given to two consumers. Here a count of 0 means
  // lost and 2 means duplicated.
  for (int p = 0; p < kProducers; ++p) {
    for (int i = 0; i < kPerProducer; ++i) ASSERT_EQ(seen[p][i], 1) << "producer " << p << " item " << i;
  }
}

TEST(Queue, ManyProducersAndConsumersLoseNothingAndKeepOrder) {
  auto [tx, rx] = rt::channel<Item>();
  run_many_to_many(std::move(tx), std::move(rx), [](rt::Sender<Item>& s, Item it) { ASSERT_TRUE(s.send(it)); });
}

TEST(BoundedQueue, ManyProducersAndConsumersLoseNothingAndKeepOrder) {
  auto [tx, rx] = rt::bounded_channel<Item>(8);
  // With 80000 items going through 8 slots, producers are expected to meet a full queue. Passing a
  // copy keeps the item for the retry, and any failure other than Full ends the loop.
  run_many_to_many(std::move(tx), std::move(rx), [](rt::BoundedSender<Item>& s, Item it) {
    for (;;) {
      auto r = s.try_send(it);
      if (r) return;
      ASSERT_EQ(r.error().kind, rt::SendFailure::Full);
      std::this_thread::yield();
    }
  });
}

TEST(Queue, ReceiverDrainsThenLearnsClosedWhenLastSenderGoes) {
  auto [tx, rx] = rt::channel<int>();
  // The second sender keeps the channel open once the first is gone, so running dry first reads as
  // Empty and only later as Closed.
  auto tx2 = tx;
  ASSERT_TRUE(tx.send(1));
  { auto gone = std::move(tx); }
  EXPECT_EQ(*rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv().error(), rt::RecvError::Empty) << "a sender is still there";
  ASSERT_TRUE(tx2.send(2));
  { auto gone = std::move(tx2); }
  EXPECT_EQ(*rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv().error(), rt::RecvError::Closed);
  // The blocking receive has no time limit, so it must return at once on a closed, drained queue.
  EXPECT_EQ(rx.recv().error(), rt::RecvError::Closed);
}

TEST(Queue, BlockedReceiverWokenByCloseFromAnotherThread) {
  auto [tx, rx] = rt::channel<int>();
  std::thread closer([t = std::move(tx)]() mutable {
    // Pacing: the receiver has most likely blocked by then; a close that comes
    // first ends the receive the same way.
    std::this_thread::sleep_for(20ms);  // pacing (see above)
    // This is the only sender, so its destruction when the thread's function ends closes the
    // queue.
    auto gone = std::move(t);
  });
  auto r = rx.recv_for(kQueueGuard);
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), rt::RecvError::Closed);
}

TEST(Queue, TimedReceiveTimesOutWithoutASend) {
  auto [tx, rx] = rt::channel<int>();
  auto r = rx.recv_for(10ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), rt::RecvError::Timeout);
  // A timeout leaves the channel usable: the same receiver still gets a later item.
  ASSERT_TRUE(tx.send(7));
  EXPECT_EQ(*rx.recv_for(kQueueGuard), 7);
}

TEST(Queue, DroppingTheReceiverFailsSendsAndDestroysQueuedItems) {
  std::atomic<int> live{0};
  auto [tx, rx] = rt::channel<Tracked>();
  ASSERT_TRUE(tx.send(Tracked(live)));
  ASSERT_TRUE(tx.send(Tracked(live)));
  auto rx2 = rx;
  { auto gone = std::move(rx); }
  EXPECT_EQ(live.load(), 2) << "another receiver still holds the queue";
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx2); }
  EXPECT_EQ(live.load(), 0) << "queued items die with the last receiver";
  EXPECT_TRUE(tx.is_closed());

  auto r = tx.send(Tracked(live));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, rt::SendFailure::Closed);
  // The rejected item lives on inside r, which takes the count from 0 to 1.
  EXPECT_EQ(live.load(), 1) << "the item comes back to the sender";
}

TEST(Queue, MoveOnlyItemsComeBackWhenClosed) {
  auto [tx, rx] = rt::channel<std::unique_ptr<int>>();
  { auto gone = std::move(rx); }
  auto r = tx.send(std::make_unique<int>(42));
  ASSERT_FALSE(r);
  // A unique_ptr can't be copied, so the error must carry the original back. The null check stops
  // the test before the dereference below.
  ASSERT_NE(r.error().item, nullptr);
  EXPECT_EQ(*r.error().item, 42);
}

TEST(BoundedQueue, FullAndClosedAreTold) {
  std::atomic<int> live{0};
  auto [tx, rx] = rt::bounded_channel<Tracked>(2);
  ASSERT_TRUE(tx.try_send(Tracked(live)));
  ASSERT_TRUE(tx.try_send(Tracked(live)));
  auto full = tx.try_send(Tracked(live));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, rt::SendFailure::Full);

  ASSERT_TRUE(rx.try_recv());  // room for one again
  EXPECT_TRUE(tx.try_send(std::move(full.error().item)));
  // Two queued plus one rejected made three; the received one died with its discarded result, and
  // the rejected one moved into the freed slot.
  EXPECT_EQ(live.load(), 2);

  { auto gone = std::move(rx); }
  EXPECT_EQ(live.load(), 0);
  auto closed = tx.try_send(Tracked(live));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, rt::SendFailure::Closed) << "a closed queue says closed even though it was full";
}

TEST(BoundedQueue, ReceiverDrainsThenClosedAndTimesOut) {
  auto [tx, rx] = rt::bounded_channel<int>(4);
  EXPECT_EQ(rx.recv_for(5ms).error(), rt::RecvError::Timeout);
  // Four items exactly fill the capacity, so each try_send must succeed with nobody receiving.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(tx.try_send(int{i}));
  { auto gone = std::move(tx); }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(*rx.recv(), i);
  EXPECT_EQ(rx.recv().error(), rt::RecvError::Closed);
}

// The ring wraps around many times without losing its order.
TEST(BoundedQueue, WrapsAroundInOrder) {
  auto [tx, rx] = rt::bounded_channel<int>(3);
  int next_in = 0;
  int next_out = 0;
  // Each round fills the three slots, then takes 1, 2 or 3 items. Round 0 sends 0, 1, 2 and takes
  // 0; round 1 sends 3 and takes 1, 2; round 2 sends 4, 5 and takes 3, 4, 5. A refused number is
  // offered again next round.
  for (int round = 0; round < 100; ++round) {
    while (tx.try_send(int{next_in})) ++next_in;
    // At most three are taken from a queue just filled to three, so try_recv must find an item
    // every time.
    for (int k = 0; k < 1 + round % 3; ++k) {
      auto r = rx.try_recv();
      ASSERT_TRUE(r);
      ASSERT_EQ(*r, next_out++);
    }
  }
}

}  // namespace
