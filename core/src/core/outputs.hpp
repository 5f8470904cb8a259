#pragma once
// The running stream outputs as the core keeps them: one handle per output,
// its status for the snapshot, and stopping a whole list.
//
// Stand-in until the output thread's handle is merged: no output can be
// started yet, so the core's list stays empty and these are never reached
// with a live output.

#include "api/status.hpp"

#include <vector>

namespace kestrun_broadcaster_core::core {

class OutputHandle {
public:
  // A copy of the output's status; with `live_bytes`, its live byte count.
  api::SinkStatus status(bool live_bytes) const {
    (void)live_bytes;
    return status_;
  }
  bool is_connected() const { return status_.state == api::SinkState::Connected; }

private:
  api::SinkStatus status_;
};

// Tells every output to stop, then waits for each (at most 3 s apiece).
inline void stop_outputs(std::vector<OutputHandle> handles) { handles.clear(); }

}  // namespace kestrun_broadcaster_core::core
