#pragma once
// Test seam of the heartbeat loop: records every wait it computes and divides
// the time it actually sleeps, so that a 60 s pace is read, not slept through.
// Process-wide while an instance lives; one at a time.

#include "core/backend_loop.hpp"
#include "runtime/signal.hpp"

#include <atomic>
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
  // How many waits the shutdown signal ended.
  std::size_t stops() const;

  // The next wait, past the loop's last look at the shutdown flag, blocks
  // its worker until `release_wait`: a shutdown can then land exactly between
  // that look and the wait. Once per seam.
  void hold_next_wait();
  bool holding() const { return holding_.load(); }
  void release_wait() { released_.set(); }

  // Used by the loop.
  Wait record(Wait computed);
  void woken();
  void stopped();

private:
  mutable std::mutex mutex_;
  std::vector<Wait> waits_;
  std::size_t wakes_ = 0;
  std::size_t stops_ = 0;
  bool hold_ = false;
  std::atomic<bool> holding_{false};
  runtime::Event released_;
  unsigned divisor_;
};

namespace detail {
// What the loop calls: the wait to sleep (the computed one outside tests),
// and the notes of how a wait ended. Both are safe against a seam going away.
Wait pace_record(Wait computed);
void pace_woken();
void pace_stopped();
}  // namespace detail

}  // namespace kestrun_broadcaster_core::core
