/*
 * Draws numbers from one atomic state word and uses them to scale delays. The word is seeded by
 * the first draw that finds it 0, and a test scope can swap it.
 */
#include "util/jitter.hpp"

#include "util/clock.hpp"
#include "util/jitter_testing.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace kestrun_broadcaster_core::util {
namespace {

// Relaxed: a draw that races another only repeats a number; no other data
// hangs on this value.
std::atomic<std::uint64_t> g_state{0};

std::uint64_t seed() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(system_now().time_since_epoch()).count();
  std::uint64_t s = ns > 0 ? static_cast<std::uint64_t>(ns) : 1;
  s ^= static_cast<std::uint64_t>(::getpid()) << 32;
  // The state must not be 0: that marks it as unseeded, and the shifts would turn 0 into 0 for
  // ever.
  return s | 1;
}

}  // namespace

double unit_random() {
  std::uint64_t x = g_state.load(std::memory_order_relaxed);
  if (x == 0) x = seed();
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  g_state.store(x, std::memory_order_relaxed);
  // The top 53 bits fit a double exactly, so the largest result is 1 - 2^-53, never 1.
  return static_cast<double>((x * 0x2545F4914F6CDD1DULL) >> 11) * 0x1p-53;
}

std::chrono::nanoseconds jitter(std::chrono::nanoseconds d, double f) {
  const double u = unit_random();
  // With f = 0.1, a draw of 0.75 gives 1.05, so 60 s becomes 63 s. An f above 1 can make the
  // factor negative, hence the floor.
  double factor = 1.0 + f * (2.0 * u - 1.0);
  if (factor < 0) factor = 0;
  const std::chrono::duration<double> scaled(std::chrono::duration<double>(d).count() * factor);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(scaled);
}

ScopedRandomStateForTesting::ScopedRandomStateForTesting(std::uint64_t state)
    : previous_(g_state.exchange(state, std::memory_order_relaxed)) {}

ScopedRandomStateForTesting::~ScopedRandomStateForTesting() { g_state.store(previous_, std::memory_order_relaxed); }

std::uint64_t ScopedRandomStateForTesting::state() { return g_state.load(std::memory_order_relaxed); }

}  // namespace kestrun_broadcaster_core::util
