/*
 * Checks timestamp formatting and the random spread put on durations. Scoped helpers replace the
 * system clock and the generator's state, which makes seeding repeatable. Where draws are truly
 * random, the tests assert hard limits on each draw and only loose bounds on the totals, so chance
 * should not fail them.
 */
#include "util/clock.hpp"
#include "util/clock_testing.hpp"
#include "util/jitter.hpp"
#include "util/jitter_testing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace util = kestrun_broadcaster_core::util;
using namespace std::chrono_literals;

namespace {

// The explicit cast is needed where the clock's tick is coarser than a nanosecond, since that
// conversion is not implicit.
util::SystemTime at_ns(long long ns) {
  return util::SystemTime(std::chrono::duration_cast<util::SystemTime::duration>(std::chrono::nanoseconds(ns)));
}

}  // namespace

TEST(Rfc3339, NowDropsTheFraction) {
  // 2024-03-05 07:08:09.999 UTC
  util::ScopedSystemClockForTesting clock(at_ns(1709622489'999'000'000LL));
  EXPECT_EQ(util::rfc3339_now(), "2024-03-05T07:08:09Z");
}

TEST(Rfc3339, Table) {
  struct Case {
    long long ns;
    const char* text;
  };
  // Instants are rounded down to the second, not toward zero: -1 ns belongs to 23:59:59 of the day
  // before the epoch.
  const std::vector<Case> cases = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},  // the second that holds the instant
      {951'868'799'500'000'000LL, "2000-02-29T23:59:59Z"},
      {4'102'444'800'000'000'000LL, "2100-01-01T00:00:00Z"},
      {-2'208'988'800'000'000'000LL, "1900-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::rfc3339(at_ns(c.ns)), c.text) << c.ns;
}

TEST(Jitter, ZeroFractionOrZeroDurationIsUnchanged) {
  // The last duration ends in a single odd nanosecond, so any rounding on the way through would
  // show.
  for (auto d : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(60s), std::chrono::nanoseconds(1'500'000'001)}) {
    EXPECT_EQ(util::jitter(d, 0.0), d);
  }
  for (int i = 0; i < 100; ++i) EXPECT_EQ(util::jitter(0s, 0.5), 0ns);
}

TEST(Jitter, TenPercentStaysWithinTheBand) {
  bool low = false;
  bool high = false;
  for (int i = 0; i < 20000; ++i) {
    // The band is 60 s plus or minus 6 s, with the upper end excluded. Each outer second is about
    // a twelfth of it, so some 1,600 of the 20,000 draws should land in each.
    const auto d = util::jitter(60s, 0.1);
    ASSERT_GE(d, 54s);
    ASSERT_LT(d, 66s);
    low = low || d < 55s;
    high = high || d >= 65s;
  }
  // Spread over the whole band, not stuck at one end.
  EXPECT_TRUE(low);
  EXPECT_TRUE(high);
}

TEST(Jitter, LargeFractionIsNeverNegative) {
  int zeros = 0;
  int above = 0;
  for (int i = 0; i < 20000; ++i) {
    // A fraction of 2.0 gives factors from -1 up to 3. The negative quarter is clamped to zero,
    // about 5,000 draws, and the limits below allow 2,500 to 7,500.
    const auto d = util::jitter(10s, 2.0);
    ASSERT_GE(d, 0ns);
    ASSERT_LT(d, 30s);
    if (d == 0ns) ++zeros;
    if (d > 10s) ++above;
  }
  // A quarter of the draws would give a negative factor: they give 0.
  EXPECT_GT(zeros, 20000 / 8);
  EXPECT_LT(zeros, 20000 * 3 / 8);
  EXPECT_GT(above, 0);
}

TEST(UnitRandom, InTheUnitIntervalAndVaried) {
  std::set<double> seen;
  for (int i = 0; i < 1000; ++i) {
    const double u = util::unit_random();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    seen.insert(u);
  }
  EXPECT_GT(seen.size(), 990u);
}

TEST(UnitRandom, SeededFromTheClockOnTheFirstDrawOnly) {
  const auto t1 = at_ns(1'700'000'000'123'456'789LL);
  const auto t2 = at_ns(1'700'000'000'987'654'321LL);
  std::vector<double> clock_moved;
  std::vector<double> clock_fixed;
  {
    // The state must be fresh before the first draw, because that draw is the one that takes the
    // seed from the clock.
    util::ScopedRandomStateForTesting fresh;
    util::ScopedSystemClockForTesting clock(t1);
    clock_moved.push_back(util::unit_random());
    EXPECT_NE(util::ScopedRandomStateForTesting::state(), 0u);
    // Moving the clock after the first draw would change the later values if seeding happened
    // again. The second block repeats the same draws with the clock left at t1.
    clock.set(t2);
    clock_moved.push_back(util::unit_random());
    clock_moved.push_back(util::jitter(1s, 1.0).count() / 1e9);
  }
  {
    util::ScopedRandomStateForTesting fresh;
    util::ScopedSystemClockForTesting clock(t1);
    clock_fixed.push_back(util::unit_random());
    clock_fixed.push_back(util::unit_random());
    clock_fixed.push_back(util::jitter(1s, 1.0).count() / 1e9);
  }
  // Later draws ignore the clock: the generator was not seeded again.
  EXPECT_EQ(clock_moved, clock_fixed);

  // The seed does come from the clock.
  util::ScopedRandomStateForTesting fresh;
  // Same fresh start but at t2, so a different first value shows that the clock feeds the seed.
  util::ScopedSystemClockForTesting clock(t2);
  EXPECT_NE(util::unit_random(), clock_fixed[0]);
}

TEST(UnitRandom, FirstDrawAlsoSeedsBeforeTheEpoch) {
  util::ScopedRandomStateForTesting fresh;
  // A time before the epoch has a negative count, which must still leave a non-zero state and a
  // draw within range.
  util::ScopedSystemClockForTesting clock(at_ns(-5));
  const double u = util::unit_random();
  EXPECT_GE(u, 0.0);
  EXPECT_LT(u, 1.0);
  EXPECT_NE(util::ScopedRandomStateForTesting::state(), 0u);
}
