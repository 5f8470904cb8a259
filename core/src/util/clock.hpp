#pragma once
// The wall clock as text. Timestamps that leave the device (the cloud link's
// status, "cloud.json") are UTC in whole seconds; the clock is read through
// `system_now()` so that a test can fix it (util/clock_testing.hpp).

#include <chrono>
#include <string>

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

// The monotonic clock beside it: the steady clock, or the instant a test has
// set (util/clock_testing.hpp), so that timers can be tested without waiting.
using SteadyTime = std::chrono::steady_clock::time_point;
SteadyTime steady_now();

}  // namespace kestrun_broadcaster_core::util
