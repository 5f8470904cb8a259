#pragma once
// Test seam of the shared generator (util/jitter.hpp): the product never includes this header.

#include <cstdint>

namespace kestrun_broadcaster_core::util {

// While it lives the generator's state is `state` (0: not seeded yet, so the
// next draw seeds it); the state found is put back when it goes.
class ScopedRandomStateForTesting {
public:
  explicit ScopedRandomStateForTesting(std::uint64_t state = 0);
  ~ScopedRandomStateForTesting();
  ScopedRandomStateForTesting(const ScopedRandomStateForTesting&) = delete;
  ScopedRandomStateForTesting& operator=(const ScopedRandomStateForTesting&) = delete;

  // The generator's state now.
  static std::uint64_t state();

private:
  std::uint64_t previous_;
};

}  // namespace kestrun_broadcaster_core::util
