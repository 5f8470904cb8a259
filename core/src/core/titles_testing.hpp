#pragma once
// Test seam of the title pushes: the product never includes this header.

#include <chrono>
#include <cstdint>

namespace kestrun_broadcaster_core::core {

// While it lives, a failed title push waits `pause` instead of 15 s before
// the next try. Scopes do not overlap.
class ScopedTitleRetryForTesting {
public:
  explicit ScopedTitleRetryForTesting(std::chrono::milliseconds pause);
  ~ScopedTitleRetryForTesting();
  ScopedTitleRetryForTesting(const ScopedTitleRetryForTesting&) = delete;
  ScopedTitleRetryForTesting& operator=(const ScopedTitleRetryForTesting&) = delete;
};

// While it lives, counts the title pushes started that have no answer in the
// title memory and the pauses (`last_titles`, `push_backoff`) yet. A push
// counts from the moment it takes its slot in the memory, under the state
// lock: 0 read under that lock means no answer is still to come that could
// change what the lock shows. A push cut off unanswered (its run time shut
// down) stops counting when it is dropped; pushes started outside the scope
// never count.
// Scopes do not overlap.
class ScopedTitlePushCountForTesting {
public:
  ScopedTitlePushCountForTesting();
  ~ScopedTitlePushCountForTesting();
  ScopedTitlePushCountForTesting(const ScopedTitlePushCountForTesting&) = delete;
  ScopedTitlePushCountForTesting& operator=(const ScopedTitlePushCountForTesting&) = delete;

  std::uint32_t unanswered() const;
};

}  // namespace kestrun_broadcaster_core::core
