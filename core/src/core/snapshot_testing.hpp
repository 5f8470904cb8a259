#pragma once
// Test seam of the snapshot publisher: the product never includes this header.

#include <cstdint>

namespace kestrun_broadcaster_core::core {

// How many passes the snapshot publishers of this process have made so far:
// a test that keeps the workers busy sees whether the publisher still runs.
std::uint64_t publisher_passes_for_testing();

}  // namespace kestrun_broadcaster_core::core
