#include "util/clock.hpp"

#include "util/clock_testing.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>

namespace kestrun_broadcaster_core::util {
namespace {

std::atomic<bool> g_fixed{false};
std::atomic<std::int64_t> g_fixed_ns{0};
std::atomic<bool> g_steady_fixed{false};
std::atomic<std::int64_t> g_steady_ns{0};

}  // namespace

SystemTime system_now() {
  if (g_fixed.load(std::memory_order_acquire)) {
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
        std::chrono::nanoseconds(g_fixed_ns.load(std::memory_order_relaxed))));
  }
  return std::chrono::system_clock::now();
}

std::string rfc3339(SystemTime t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{secs - day};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return buf;
}

std::string rfc3339_now() { return rfc3339(system_now()); }

ScopedSystemClockForTesting::ScopedSystemClockForTesting(SystemTime now) {
  set(now);
  g_fixed.store(true, std::memory_order_release);
}

ScopedSystemClockForTesting::~ScopedSystemClockForTesting() { g_fixed.store(false, std::memory_order_release); }

void ScopedSystemClockForTesting::set(SystemTime now) {
  g_fixed_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count(),
                   std::memory_order_relaxed);
}

SteadyTime steady_now() {
  if (g_steady_fixed.load(std::memory_order_acquire)) {
    return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(
        std::chrono::nanoseconds(g_steady_ns.load(std::memory_order_relaxed))));
  }
  return std::chrono::steady_clock::now();
}

ScopedSteadyClockForTesting::ScopedSteadyClockForTesting() {
  set(std::chrono::steady_clock::now());
  g_steady_fixed.store(true, std::memory_order_release);
}

ScopedSteadyClockForTesting::~ScopedSteadyClockForTesting() { g_steady_fixed.store(false, std::memory_order_release); }

SteadyTime ScopedSteadyClockForTesting::now() const { return steady_now(); }

void ScopedSteadyClockForTesting::set(SteadyTime now) {
  g_steady_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count(),
                    std::memory_order_relaxed);
}

void ScopedSteadyClockForTesting::advance(std::chrono::nanoseconds by) {
  g_steady_ns.fetch_add(by.count(), std::memory_order_relaxed);
}

}  // namespace kestrun_broadcaster_core::util
