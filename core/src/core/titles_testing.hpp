#pragma once
// Test seam of the title pushes: the product never includes this header.

#include <chrono>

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

}  // namespace kestrun_broadcaster_core::core
