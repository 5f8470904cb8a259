/*
 * Computes retry waits from a caller-held failure count and from time points, keeping no state
 * itself.
 */
#include "icecast/backoff.hpp"

#include <algorithm>
#include <limits>

namespace kestrun_broadcaster_core::icecast::backoff {

Seconds base_delay(std::uint32_t failures) {
  // Capping the shift at 16 keeps it defined for huge counts; 30 s is reached from four failures
  // on.
  const std::uint64_t doubled = std::uint64_t{2} << std::min<std::uint32_t>(failures, 16);
  return Seconds(static_cast<double>(std::min<std::uint64_t>(doubled, 30)));
}

Seconds next_delay(std::uint32_t& failures, util::Rng& rng) {
  const double base = base_delay(failures).count();
  const double u = rng.next_f64();
  if (failures != std::numeric_limits<std::uint32_t>::max()) ++failures;
  // The base predates the increment: a count of 1 gives 3.2 to 4.8 s, while a 30 s base gives 24
  // to 30.
  return Seconds(std::min(base * (1.0 + 0.2 * (2.0 * u - 1.0)), kMaxSeconds));
}

Seconds mount_busy_wait(Clock::time_point now, Clock::time_point last_drop, std::optional<Clock::time_point> grace_until,
                        std::optional<Clock::time_point> fast_retry_until) {
  using namespace std::chrono_literals;
  if (now - last_drop < 5s) return Seconds(0.5);
  if (grace_until && now < *grace_until) return Seconds(2.0);
  if (fast_retry_until && now < *fast_retry_until) return Seconds(2.0);
  return Seconds(60.0);
}

}  // namespace kestrun_broadcaster_core::icecast::backoff
