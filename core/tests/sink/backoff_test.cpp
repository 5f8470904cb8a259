// The back-off schedule drawn from a seeded generator, and the mount-busy
// waits at the edges of their periods.

#include "icecast/backoff.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

namespace backoff = kestrun_broadcaster_core::icecast::backoff;
namespace util = kestrun_broadcaster_core::util;
using namespace std::chrono_literals;

// Seed 42: the generator's first eight draws, worked out by hand from its
// xorshift64* steps, and the delays they give. The fifth and sixth land
// above 30 s before the cap.
TEST(Backoff, SeededScheduleDoublesToThirtyWithJitterAndCap) {
  // The base is the plain doubling step; the delay is that step after jitter and cap, as
  // next_delay returns it.
  struct Step {
    double base;
    double delay;
  };
  // The first row scales 2 s by about 0.936 and the second scales 4 s by about 1.113, both within
  // the 20 %.
  const Step steps[] = {
      {2, 1.8712682112015375},  {4, 4.451609356671879}, {8, 8.928438544860091},  {16, 18.841872863905053},
      {30, 30.0},               {30, 30.0},             {30, 26.450636495733},   {30, 29.277739124562046},
  };
  util::Rng rng(42);
  std::uint32_t failures = 0;
  for (std::uint32_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(backoff::base_delay(i).count(), steps[i].base) << i;
    EXPECT_EQ(failures, i);
    // next_delay takes one draw and raises the counter itself, so calls must keep the table's
    // order: an extra draw would shift every later row.
    EXPECT_DOUBLE_EQ(backoff::next_delay(failures, rng).count(), steps[i].delay) << "failure " << i;
  }
  EXPECT_EQ(failures, 8u);
}

TEST(Backoff, EveryDelayStaysWithinTwentyPercentAndTheCounterSaturates) {
  util::Rng rng(0xFFFFFFFFFFFFFFFFULL);
  for (std::uint32_t n : {0u, 1u, 2u, 3u, 4u, 16u, 17u, 40u, std::numeric_limits<std::uint32_t>::max()}) {
    const double base = backoff::base_delay(n).count();
    for (int draw = 0; draw < 200; ++draw) {
      // A fresh copy for each draw, since next_delay changes its argument and the base would
      // otherwise move on.
      std::uint32_t failures = n;
      const double d = backoff::next_delay(failures, rng).count();
      EXPECT_GE(d, base * 0.8) << n;
      // With base 2 the range is 1.6 to 2.4 s; with base 30 it is 24 to 30 s, as the cap cuts off
      // the upper half of the jitter.
      EXPECT_LE(d, std::min(base * 1.2, 30.0)) << n;
      // At the maximum the counter stays put; one more would wrap to 0 and bring the wait back to
      // about 2 s.
      EXPECT_EQ(failures, n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1);
    }
  }
  EXPECT_EQ(backoff::base_delay(std::numeric_limits<std::uint32_t>::max()).count(), 30.0);
}

TEST(Backoff, MountBusyWaitsShortWhileOurOwnDropIsRecentOrAPeriodLasts) {
  const auto t0 = backoff::Clock::time_point{} + 1000s;
  struct Case {
    const char* what;
    backoff::Clock::duration since_drop;
    // Time left counted from t0: zero or negative means the period has ended, empty means there
    // was none.
    std::optional<backoff::Clock::duration> grace_left;
    std::optional<backoff::Clock::duration> fast_left;
    double wait;
  };
  // The drop is checked first: under 5 s gives 0.5 s. Otherwise either period still running gives
  // 2 s, and neither gives 60 s. Both limits are exclusive, so exactly 5 s since the drop or 0 s
  // left falls to the longer wait.
  const Case cases[] = {
      {"just dropped", 0s, std::nullopt, std::nullopt, 0.5},
      {"4.9 s after the drop", 4900ms, std::nullopt, std::nullopt, 0.5},
      {"5 s after the drop", 5s, std::nullopt, std::nullopt, 60.0},
      {"in the grace period", 6s, 1s, std::nullopt, 2.0},
      {"grace just over", 6s, 0s, std::nullopt, 60.0},
      {"taking over the air", 30s, std::nullopt, 90s, 2.0},
      {"take-over over", 130s, std::nullopt, -10s, 60.0},
      {"grace over, take-over on", 20s, -5s, 100s, 2.0},
      {"recent drop beats everything", 1s, -5s, -5s, 0.5},
  };
  for (const auto& c : cases) {
    std::optional<backoff::Clock::time_point> grace, fast;
    if (c.grace_left) grace = t0 + *c.grace_left;
    if (c.fast_left) fast = t0 + *c.fast_left;
    EXPECT_EQ(backoff::mount_busy_wait(t0, t0 - c.since_drop, grace, fast).count(), c.wait) << c.what;
  }
}

}  // namespace
