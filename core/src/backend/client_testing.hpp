#pragma once
// Test seam of the backend client: shorter time limits, so that tests reach
// them in a fraction of a second. Only tests include this header.

#include <chrono>

namespace kestrun_broadcaster_core::backend {

// Clients created while the object lives use these limits for connecting and
// for a whole request instead of 10 s and 20 s. Not synchronised: create it
// before the clients, on the test's own thread.
class ScopedClientTimeoutsForTesting {
public:
  ScopedClientTimeoutsForTesting(std::chrono::milliseconds connect, std::chrono::milliseconds request);
  ~ScopedClientTimeoutsForTesting();
  ScopedClientTimeoutsForTesting(const ScopedClientTimeoutsForTesting&) = delete;
  ScopedClientTimeoutsForTesting& operator=(const ScopedClientTimeoutsForTesting&) = delete;
};

}  // namespace kestrun_broadcaster_core::backend
