#pragma once
// The wall clock as text. Timestamps that leave the device (the cloud link's
// status, "cloud.json") are UTC in whole seconds; the clock is read through
// `system_now()` so that a test can fix it (util/clock_testing.hpp).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrun_broadcaster_core::util {

using SystemTime = std::chrono::system_clock::time_point;

// The system clock, or the time a test has set.
SystemTime system_now();

// "YYYY-MM-DDTHH:MM:SSZ" in UTC; the fraction of the second is dropped, not
// rounded, also before 1970 (the second that contains `t`). The clock's range
// (years 1677 to 2262) keeps the year at four digits.
std::string rfc3339(SystemTime t);

// `rfc3339(system_now())`.
std::string rfc3339_now();

// A time read from RFC 3339 text, kept in the UTC offset it was given with.
struct DateTimeWithOffset {
  int year = 0;
  unsigned month = 1;
  unsigned day = 1;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  std::uint32_t nanosecond = 0;
  int offset_seconds = 0;  // east of UTC; "Z" is 0
  bool operator==(const DateTimeWithOffset&) const = default;
};
// "2025-03-01T14:30:15.25+02:00" (also with "t", "z" or a blank between
// date and time); a fraction of more than nine digits is cut. Nothing when
// the text is not such a time or names a day or time that does not exist
// (leap seconds included).
std::optional<DateTimeWithOffset> parse_rfc3339(std::string_view text);

// The monotonic clock beside it: the steady clock, or the instant a test has
// set (util/clock_testing.hpp), so that timers can be tested without waiting.
using SteadyTime = std::chrono::steady_clock::time_point;
SteadyTime steady_now();

}  // namespace kestrun_broadcaster_core::util
