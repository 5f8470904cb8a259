#pragma once
// Test seam of the sleep inhibitor: the product never includes this header.

#include <chrono>

namespace kestrun_broadcaster_core::inhibit {

// While it lives, opening a connection to the system bus gives up after
// `limit` instead of 10 s, so a test of a bus that never answers stays short.
// Read by attempts that start after it was made.
class ConnectLimitForTesting {
public:
  explicit ConnectLimitForTesting(std::chrono::milliseconds limit);
  ~ConnectLimitForTesting();
  ConnectLimitForTesting(const ConnectLimitForTesting&) = delete;
  ConnectLimitForTesting& operator=(const ConnectLimitForTesting&) = delete;

private:
  int previous_ms_;
};

}  // namespace kestrun_broadcaster_core::inhibit
