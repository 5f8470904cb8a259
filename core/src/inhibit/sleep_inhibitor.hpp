#pragma once
// Keeps the computer awake while on air: a logind inhibitor lock ("Inhibit" on
// the system bus), held as the descriptor logind returns, for as long as the
// descriptor stays open. All D-Bus traffic happens on the "sleep-inhibit"
// thread, so `acquire` returns at once and `release` waits at most 1 s. Nothing
// is reported to the caller: without logind the station goes on air unlocked.
//
// KESTRUN_BROADCASTER_NO_INHIBIT set to any value (even empty) switches it off.
//
// Not synchronised: the owner calls it under a mutex of its own (overlapping
// calls abort where use checks are built).

#include "runtime/signal.hpp"
#include "util/thread.hpp"
#include "util/use_check.hpp"

#include <memory>
#include <optional>

namespace kestrun_broadcaster_core::inhibit {

// The body of the "sleep-inhibit" thread: takes the lock ("sleep:idle", else
// "idle"), waits for the stop signal whatever happened, then lets go.
void hold(std::shared_ptr<runtime::Event> stop);

class SleepInhibitor {
public:
  SleepInhibitor() = default;
  ~SleepInhibitor();  // releases, as `release` does
  SleepInhibitor(const SleepInhibitor&) = delete;
  SleepInhibitor& operator=(const SleepInhibitor&) = delete;

  // Takes the lock in the background; does nothing while already held.
  void acquire();
  // Gives the lock back; waits at most 1 s for the thread, then leaves it.
  void release();

  // Whether a lock is being held or sought (an inhibitor thread is attached).
  bool active() const {
    const auto in_use = serial_.enter();
    return thread_.has_value();
  }

private:
  struct Running {
    std::shared_ptr<runtime::Event> stop;
    util::JoinHandle handle;
  };
  std::optional<Running> thread_;
  util::SerialUseCheck serial_{"SleepInhibitor"};
};

}  // namespace kestrun_broadcaster_core::inhibit
