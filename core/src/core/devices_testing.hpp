#pragma once
// Test seam of the device listings: the product never includes this header.

#include <chrono>

namespace kestrun_broadcaster_core::core {

// While it lives, the devices loop checks every `pass` instead of every
// second, and a listing counts as fresh for `fresh` instead of 30 s (both for
// the loop and for the window's cached list). Scopes do not overlap.
class ScopedDeviceTimingsForTesting {
public:
  ScopedDeviceTimingsForTesting(std::chrono::milliseconds pass, std::chrono::milliseconds fresh);
  ~ScopedDeviceTimingsForTesting();
  ScopedDeviceTimingsForTesting(const ScopedDeviceTimingsForTesting&) = delete;
  ScopedDeviceTimingsForTesting& operator=(const ScopedDeviceTimingsForTesting&) = delete;
};

}  // namespace kestrun_broadcaster_core::core
