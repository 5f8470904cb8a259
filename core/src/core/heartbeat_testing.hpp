#pragma once
// Test seam of the heartbeat loop: records every wait it computes and divides
// the time it actually sleeps, so that a 60 s pace is read, not slept through.
// Process-wide while an instance lives; one at a time.

#include "core/heartbeat.hpp"

#include <cstddef>
#include <mutex>
#include <vector>

namespace kestrun_broadcaster_core::core {

class HeartbeatPaceForTesting {
public:
  explicit HeartbeatPaceForTesting(unsigned divisor = 1);
  ~HeartbeatPaceForTesting();
  HeartbeatPaceForTesting(const HeartbeatPaceForTesting&) = delete;
  HeartbeatPaceForTesting& operator=(const HeartbeatPaceForTesting&) = delete;

  // Every wait computed so far, in order (before the division).
  std::vector<Wait> waits() const;

  // How many waits a heartbeat wake-up ended early.
  std::size_t wakes() const;

  // Used by the loop.
  Wait record(Wait computed);
  void woken();

private:
  mutable std::mutex mutex_;
  std::vector<Wait> waits_;
  std::size_t wakes_ = 0;
  unsigned divisor_;
};

namespace detail {
// What the loop calls: the wait to sleep (the computed one outside tests),
// and the note of a wake-up. Both are safe against a seam going away.
Wait pace_record(Wait computed);
void pace_woken();
}  // namespace detail

}  // namespace kestrun_broadcaster_core::core
