// The one-shot reply: delivery across threads, a sender that goes without
// sending, a receiver that gave up.

#include "runtime/oneshot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace rt = kestrun_broadcaster_core::runtime;
using namespace std::chrono_literals;

namespace {

constexpr auto kOneshotGuard = 30s;

TEST(Oneshot, ValueSentFromAnotherThreadWakesTheReceiver) {
  auto [tx, rx] = rt::oneshot<std::string>();
  std::thread answer([t = std::move(tx)]() mutable {
    // Pacing: the receiver has most likely blocked by then; an answer that
    // comes first is taken the same way.
    std::this_thread::sleep_for(20ms);  // pacing (see above)
    EXPECT_TRUE(t.send("done"));
  });
  auto r = rx.recv_for(kOneshotGuard);
  answer.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "done");
  EXPECT_EQ(rx.try_recv().error(), rt::RecvError::Closed) << "one value only";
}

TEST(Oneshot, SenderGoneWithoutSendingEndsTheWait) {
  auto [tx, rx] = rt::oneshot<int>();
  EXPECT_EQ(rx.try_recv().error(), rt::RecvError::Empty);
  std::thread quit([t = std::move(tx)]() mutable {
    // Pacing, as above: a sender gone before the wait ends it the same way.
    std::this_thread::sleep_for(20ms);  // pacing (see above)
    auto gone = std::move(t);
  });
  auto r = rx.recv_for(kOneshotGuard);
  quit.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), rt::RecvError::Closed);
}

TEST(Oneshot, TimedWaitTimesOutAndTheLateAnswerIsStillTaken) {
  auto [tx, rx] = rt::oneshot<int>();
  EXPECT_EQ(rx.recv_for(5ms).error(), rt::RecvError::Timeout);
  ASSERT_TRUE(tx.send(3));
  EXPECT_EQ(*rx.recv_for(kOneshotGuard), 3);
}

TEST(Oneshot, ReceiverThatGaveUpFailsTheSendAndGetsTheValueBack) {
  auto [tx, rx] = rt::oneshot<std::unique_ptr<int>>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  auto r = tx.send(std::make_unique<int>(9));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, rt::SendFailure::Closed);
  ASSERT_NE(r.error().item, nullptr);
  EXPECT_EQ(*r.error().item, 9);
}

TEST(Oneshot, ValueNotTakenDiesWithTheReceiver) {
  auto alive = std::make_shared<int>(1);
  std::weak_ptr<int> watch = alive;
  auto [tx, rx] = rt::oneshot<std::shared_ptr<int>>();
  ASSERT_TRUE(tx.send(std::move(alive)));
  EXPECT_FALSE(watch.expired());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(watch.expired());
}

TEST(Oneshot, SendUsesTheSenderUp) {
  auto [tx, rx] = rt::oneshot<int>();
  ASSERT_TRUE(tx.send(1));
  auto again = tx.send(2);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().item, 2);
  EXPECT_EQ(*rx.recv(), 1);
}

}  // namespace
