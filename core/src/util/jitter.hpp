#pragma once
// The random spread of retry and heartbeat delays, so that devices that failed
// together do not all call again at the same moment. Not for secrets.

#include <chrono>

namespace kestrun_broadcaster_core::util {

// A number in [0, 1) from one generator shared by the whole process
// (xorshift64*), seeded on the first draw from the wall clock and the
// process id. Takes no lock: two threads drawing at once may draw the same
// number, which only narrows the spread.
double unit_random();

// `d` scaled by a factor drawn from [1 - f, 1 + f), never below zero: with
// f = 0.1, 60 s becomes 54 s up to (not including) 66 s.
std::chrono::nanoseconds jitter(std::chrono::nanoseconds d, double f);

}  // namespace kestrun_broadcaster_core::util
