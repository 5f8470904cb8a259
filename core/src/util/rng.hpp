#pragma once
// A small non-cryptographic generator (xorshift64*) for jitter and ids that
// need no secrecy.

#include <cstdint>

namespace kestrun_broadcaster_core::util {

class Rng {
public:
  // Seeded from the clock, a process-wide counter and the process id.
  Rng();
  explicit Rng(std::uint64_t seed) : state_(seed == 0 ? 0xDEADBEEFULL : seed) {}

  std::uint64_t next_u64() {
    std::uint64_t x = state_;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    state_ = x;
    return x * 0x2545F4914F6CDD1DULL;
  }
  // A uniform value in [0, 1).
  double next_f64() { return static_cast<double>(next_u64() >> 11) * (1.0 / 9007199254740992.0); }

private:
  std::uint64_t state_;
};

}  // namespace kestrun_broadcaster_core::util
