#pragma once
// Test seam of the wall clock (util/clock.hpp): the product never includes this header.

#include "util/clock.hpp"

namespace kestrun_broadcaster_core::util {

// While it lives, `system_now()` answers the time set here for every thread.
// Scopes do not nest.
class ScopedSystemClockForTesting {
public:
  explicit ScopedSystemClockForTesting(SystemTime now);
  ~ScopedSystemClockForTesting();
  ScopedSystemClockForTesting(const ScopedSystemClockForTesting&) = delete;
  ScopedSystemClockForTesting& operator=(const ScopedSystemClockForTesting&) = delete;

  void set(SystemTime now);
};

// While it lives, `steady_now()` answers the instant set here (at first the
// real one) for every thread; `advance` moves it on. Scopes do not nest.
class ScopedSteadyClockForTesting {
public:
  ScopedSteadyClockForTesting();
  ~ScopedSteadyClockForTesting();
  ScopedSteadyClockForTesting(const ScopedSteadyClockForTesting&) = delete;
  ScopedSteadyClockForTesting& operator=(const ScopedSteadyClockForTesting&) = delete;

  SteadyTime now() const;
  void set(SteadyTime now);
  void advance(std::chrono::nanoseconds by);
};

}  // namespace kestrun_broadcaster_core::util
