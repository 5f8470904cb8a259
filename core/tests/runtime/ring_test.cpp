// The sample ring: order and completeness between two real threads, and its
// counts at the edges (full, empty, wrapping) against a plain model.

#include "runtime/ring.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <thread>
#include <vector>

namespace runtime = kestrun_broadcaster_core::runtime;

namespace {

std::vector<float> counting(float from, std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = from + static_cast<float>(i);
  return v;
}

// 10^7 samples, below 2^24 so every counter value is exact as a float. Block
// sizes vary on both sides, so pushes and pops end at every offset and the
// two sides wrap at different places.
TEST(SampleRing, TwoThreadsMoveTenMillionSamplesInOrder) {
  constexpr std::uint32_t kTotal = 10'000'000;
  auto [producer, consumer] = runtime::SampleRing::create(1000);

  std::thread writer([p = std::move(producer)]() mutable {
    std::vector<float> block(700);
    std::uint32_t next = 0;
    std::size_t size = 1;
    while (next < kTotal) {
      const std::size_t n = std::min<std::size_t>(size, kTotal - next);
      for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<float>(next + i);
      std::size_t done = 0;
      while (done < n) {
        const std::size_t pushed = p.push(std::span<const float>(block.data() + done, n - done));
        if (pushed == 0) std::this_thread::yield();
        done += pushed;
      }
      next += static_cast<std::uint32_t>(n);
      size = (size + 37) % 700 + 1;  // 1..700
    }
  });

  std::vector<float> out(900);
  std::uint32_t expected = 0;
  std::uint64_t wrong = 0;
  std::uint32_t first_wrong_at = 0;
  std::size_t size = 1;
  while (expected < kTotal) {
    const std::size_t got = consumer.pop(std::span<float>(out.data(), size));
    if (got == 0) std::this_thread::yield();
    for (std::size_t i = 0; i < got; ++i, ++expected) {
      if (out[i] != static_cast<float>(expected)) {
        if (wrong++ == 0) first_wrong_at = expected;
      }
    }
    size = (size + 53) % 900 + 1;  // 1..900
  }
  writer.join();
  EXPECT_EQ(wrong, 0u) << "first out of order at sample " << first_wrong_at;
  EXPECT_EQ(expected, kTotal);
  EXPECT_EQ(consumer.available(), 0u);
}

TEST(SampleRing, FullRingTakesNothingMore) {
  auto [producer, consumer] = runtime::SampleRing::create(6);
  const auto in = counting(1, 10);
  EXPECT_EQ(producer.capacity(), 6u);
  EXPECT_EQ(producer.free_space(), 6u);
  EXPECT_EQ(producer.push(std::span(in).first(6)), 6u);
  EXPECT_EQ(producer.free_space(), 0u);
  EXPECT_EQ(producer.push(std::span(in).subspan(6)), 0u);
  EXPECT_EQ(consumer.available(), 6u);

  std::vector<float> out(6);
  EXPECT_EQ(consumer.pop(out), 6u);
  EXPECT_EQ(out, counting(1, 6));
  EXPECT_EQ(producer.free_space(), 6u);
}

TEST(SampleRing, PushBeyondFreeSpaceTakesTheFrontAndPopBeyondAvailableGivesWhatThereIs) {
  auto [producer, consumer] = runtime::SampleRing::create(8);
  const auto in = counting(1, 12);
  EXPECT_EQ(producer.push(std::span(in).first(5)), 5u);
  std::vector<float> out(12, -1.0f);
  EXPECT_EQ(consumer.pop(std::span(out).first(3)), 3u);  // 1 2 3; tail at 3
  // Six free places; the push wraps round the end of the storage.
  EXPECT_EQ(producer.push(std::span(in).subspan(5)), 6u);  // 6..11
  EXPECT_EQ(consumer.available(), 8u);
  EXPECT_EQ(consumer.pop(out), 8u);  // asked for 12
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 8), counting(4, 8));
  EXPECT_EQ(out[8], -1.0f);  // nothing written past what was popped
  EXPECT_EQ(consumer.pop(out), 0u);
}

// A capacity that is not a power of two is the limit, not its storage's size.
TEST(SampleRing, CapacityIsExactWhenNotAPowerOfTwo) {
  auto [producer, consumer] = runtime::SampleRing::create(1000);
  const auto in = counting(0, 1024);
  EXPECT_EQ(producer.push(in), 1000u);
  EXPECT_EQ(producer.free_space(), 0u);
  std::vector<float> out(1024);
  EXPECT_EQ(consumer.pop(out), 1000u);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 1000), counting(0, 1000));
}

TEST(SampleRing, ZeroCapacityIsAlwaysFullAndEmpty) {
  auto [producer, consumer] = runtime::SampleRing::create(0);
  const float one = 1.0f;
  float out = 0.0f;
  EXPECT_EQ(producer.free_space(), 0u);
  EXPECT_EQ(producer.push(std::span(&one, 1)), 0u);
  EXPECT_EQ(consumer.available(), 0u);
  EXPECT_EQ(consumer.pop(std::span(&out, 1)), 0u);
}

// Random pushes and pops of random sizes on one thread, against a deque that
// holds at most `capacity` samples: every count and every sample agrees.
TEST(SampleRing, AgreesWithAModelAcrossManyWraps) {
  for (const std::size_t capacity : {1u, 3u, 4u, 5u, 64u, 1000u}) {
    SCOPED_TRACE(capacity);
    auto [producer, consumer] = runtime::SampleRing::create(capacity);
    std::deque<float> model;
    std::mt19937 rng(static_cast<std::uint32_t>(capacity));
    std::uniform_int_distribution<std::size_t> size(0, capacity + 3);
    float next = 0.0f;
    std::vector<float> buf(capacity + 3);
    for (int step = 0; step < 20000; ++step) {
      const std::size_t n = size(rng);
      if (rng() % 2 == 0) {
        for (std::size_t i = 0; i < n; ++i) buf[i] = next + static_cast<float>(i);
        const std::size_t expect = std::min(n, capacity - model.size());
        ASSERT_EQ(producer.push(std::span(buf).first(n)), expect) << "step " << step;
        for (std::size_t i = 0; i < expect; ++i) model.push_back(buf[i]);
        next += static_cast<float>(expect);
        if (next > 1e6f) next = 0.0f;
      } else {
        const std::size_t expect = std::min(n, model.size());
        ASSERT_EQ(consumer.pop(std::span(buf).first(n)), expect) << "step " << step;
        for (std::size_t i = 0; i < expect; ++i) {
          ASSERT_EQ(buf[i], model.front()) << "step " << step;
          model.pop_front();
        }
      }
      ASSERT_EQ(consumer.available(), model.size());
      ASSERT_EQ(producer.free_space(), capacity - model.size());
    }
  }
}

}  // namespace
