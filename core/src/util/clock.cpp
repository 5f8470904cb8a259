/*
 * Supplies wall-clock and steady time, lets tests replace either one, and converts between time
 * values and RFC 3339 text. Both now functions check a process-wide flag on each call and return
 * the stored nanoseconds while it is set. The scoped test objects hold no time of their own: they
 * write those globals, so two of the same kind must not overlap. Formatting writes UTC, whereas
 * parsing keeps the fields as written and reports the offset beside them.
 */
#include "util/clock.hpp"

#include "util/clock_testing.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>

namespace kestrun_broadcaster_core::util {
namespace {

// Each flag guards the value next to it. The value is stored before the flag is released, so a
// thread that acquires a true flag also sees the starting time.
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
  // Rounding down instead of toward zero keeps times before 1970 right: half a second before the
  // epoch becomes 1969-12-31T23:59:59Z, and `secs - day` is never negative.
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

// Starts from the real steady time, so time points taken earlier remain comparable, then stands
// still until set or advance is called.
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
  // One atomic addition, so advances made by several threads at once all count.
  g_steady_ns.fetch_add(by.count(), std::memory_order_relaxed);
}

namespace {

// `count` decimal digits at `at`, or nothing.
std::optional<unsigned> read_digits(std::string_view text, std::size_t at, std::size_t count) {
  // Checked before any character is read; the loop below relies on it to stay inside the text.
  if (at + count > text.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return v;
}

}  // namespace

// Works by fixed positions and gives nothing on any deviation. The minimum of 20 is the 19
// characters up to the seconds plus a one-letter zone, which also makes the read at position 19
// valid.
std::optional<DateTimeWithOffset> parse_rfc3339(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') return std::nullopt;
  if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
  auto year = read_digits(text, 0, 4);
  auto month = read_digits(text, 5, 2);
  auto day = read_digits(text, 8, 2);
  auto hour = read_digits(text, 11, 2);
  auto minute = read_digits(text, 14, 2);
  auto second = read_digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  DateTimeWithOffset t;
  t.year = static_cast<int>(*year);
  t.month = *month;
  t.day = *day;
  t.hour = *hour;
  t.minute = *minute;
  t.second = *second;
  const std::chrono::year_month_day date{std::chrono::year(t.year), std::chrono::month(t.month),
                                         std::chrono::day(t.day)};
  // The calendar check knows leap years: 2024-02-29 passes and 2023-02-29 does not. A leap second
  // written as 60 is refused.
  if (!date.ok() || t.hour > 23 || t.minute > 59 || t.second > 59) return std::nullopt;
  std::size_t at = 19;
  if (text[at] == '.') {
    ++at;
    const std::size_t start = at;
    std::uint32_t ns = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Digits past the ninth are skipped without rounding, which also keeps `ns` below one
      // billion and within 32 bits.
      if (at - start < 9) ns = ns * 10 + static_cast<std::uint32_t>(text[at] - '0');
      ++at;
    }
    if (at == start) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".25" reads as 25 and is multiplied by ten seven
    // times, giving 250000000.
    for (std::size_t n = at - start; n < 9; ++n) ns *= 10;
    t.nanosecond = ns;
  }
  if (at >= text.size()) return std::nullopt;
  if (text[at] == 'Z' || text[at] == 'z') {
    return at + 1 == text.size() ? std::optional(t) : std::nullopt;
  }
  // The length test has to come before the colon test, because it is what guarantees that `at + 3`
  // lies inside the text.
  if ((text[at] != '+' && text[at] != '-') || at + 6 != text.size() || text[at + 3] != ':') return std::nullopt;
  auto oh = read_digits(text, at + 1, 2);
  auto om = read_digits(text, at + 4, 2);
  if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
  // The sign is applied only after the conversion to int: "+05:30" gives 19800 and "-05:30" gives
  // -19800.
  const int offset = static_cast<int>(*oh * 3600 + *om * 60);
  t.offset_seconds = text[at] == '-' ? -offset : offset;
  return t;
}

}  // namespace kestrun_broadcaster_core::util
