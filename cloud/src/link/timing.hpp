#pragma once
// Time arithmetic of the link, in one place: instants of the monotonic clock
// plus durations, and seconds named by the cloud turned into durations. Both
// saturate instead of overflowing (which C++ leaves undefined), and every
// number from the cloud is bounded as a float before it becomes a duration.

#include "util/clock.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

namespace kestrun_broadcaster_cloud::link {

using Instant = kestrun_broadcaster_core::util::SteadyTime;
using Duration = std::chrono::nanoseconds;

// The longest delay the cloud may name for anything: one day.
inline constexpr Duration kLongestDelay = std::chrono::hours(24);

// `t + d`, held at the clock's last instant (and at its first for a negative
// `d`) instead of overflowing.
Instant later(Instant t, Duration d);

// `a - b`, never below zero; saturating.
Duration elapsed(Instant from, Instant to);

// `s` seconds, for a finite `s` in (0, `bound`]; `bound` for a larger finite
// `s`; none for zero, a negative or a non-finite `s`. `bound` is at most
// `kLongestDelay`.
std::optional<Duration> positive_seconds(double s, Duration bound);

// Whole seconds (a Retry-After floor), at most `kLongestDelay`.
Duration whole_seconds(std::uint64_t s);

// `d` times 2 to the power `exponent`, the largest duration on overflow.
Duration doubled(Duration d, unsigned exponent);

}  // namespace kestrun_broadcaster_cloud::link
