/*
 * Mixes clock, counter and process id into one seed, so that generators built in the same clock
 * tick still start apart.
 */
#include "util/rng.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>

namespace kestrun_broadcaster_core::util {
namespace {
constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ULL;
std::atomic<std::uint64_t> g_counter{kGolden};
}  // namespace

Rng::Rng() : Rng(0) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  std::uint64_t seed = ns > 0 ? static_cast<std::uint64_t>(ns) : 1;
  seed ^= g_counter.fetch_add(kGolden, std::memory_order_relaxed);
  seed ^= static_cast<std::uint64_t>(::getpid()) << 32;
  // Shifts and xors turn a zero state into zero again, so zero must never be stored.
  state_ = seed == 0 ? 0xDEADBEEFULL : seed;
}

}  // namespace kestrun_broadcaster_core::util
