#pragma once
// Lock-free change marks shared by the audio engine, the stream outputs and the
// core. Writers store the new value first and set `changed` after; the snapshot
// publisher swaps `changed` to false and then reads, so no change is lost.

#include <atomic>
#include <cstdint>

namespace kestrun_broadcaster_core::util {

struct Signals {
  // Entries of a stream output into "connected"; only grows (wraps at 2^64).
  std::atomic<std::uint64_t> sink_changes{0};
  // Changes of the input's state (not of its device or message alone).
  std::atomic<std::uint64_t> input_changes{0};
  // Starts set so that the first pass of the publisher builds a snapshot.
  std::atomic<bool> changed{true};

  void mark_changed() { changed.store(true, std::memory_order_release); }
  // Returns whether anything changed since the last call, clearing the mark.
  bool take_changed() { return changed.exchange(false, std::memory_order_acq_rel); }
};

}  // namespace kestrun_broadcaster_core::util
