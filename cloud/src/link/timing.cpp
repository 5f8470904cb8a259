/*
 * Does its sums on raw tick counts and lets compiler built-ins report a result that does not fit,
 * so that a limit can take its place. Seconds are compared with their bound before they are
 * converted. The functions share no state and need no order of calls.
 */
#include "link/timing.hpp"

#include <cmath>
#include <limits>

namespace kestrun_broadcaster_cloud::link {

Instant later(Instant t, Duration d) {
  using Rep = Instant::duration::rep;
  const auto base = std::chrono::duration_cast<Instant::duration>(t.time_since_epoch()).count();
  const auto step = std::chrono::duration_cast<Instant::duration>(d).count();
  Rep sum = 0;
  if (__builtin_add_overflow(base, step, &sum)) {
    // A zero step cannot overflow, so the sign of the step alone tells which end was passed.
    sum = step > 0 ? std::numeric_limits<Rep>::max() : std::numeric_limits<Rep>::min();
  }
  return Instant(Instant::duration(sum));
}

Duration elapsed(Instant from, Instant to) {
  if (to <= from) return Duration::zero();
  using Rep = Duration::rep;
  const auto a = std::chrono::duration_cast<Duration>(to.time_since_epoch()).count();
  const auto b = std::chrono::duration_cast<Duration>(from.time_since_epoch()).count();
  Rep diff = 0;
  // With `to` after `from`, the difference can leave the range only upwards.
  if (__builtin_sub_overflow(a, b, &diff)) return Duration::max();
  return Duration(diff);
}

std::optional<Duration> positive_seconds(double s, Duration bound) {
  if (!std::isfinite(s) || s <= 0) return std::nullopt;
  if (bound > kLongestDelay) bound = kLongestDelay;
  // Compared as floats before any conversion: a huge number never reaches
  // the integer duration.
  const double bound_s = std::chrono::duration<double>(bound).count();
  if (s >= bound_s) return bound;
  // The cast truncates: 1.5 s gives 1500000000 ns, and less than one nanosecond gives zero.
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

Duration whole_seconds(std::uint64_t s) {
  const auto longest = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(kLongestDelay).count());
  if (s >= longest) return kLongestDelay;
  return std::chrono::seconds(static_cast<std::int64_t>(s));
}

Duration doubled(Duration d, unsigned exponent) {
  Duration::rep r = d.count();
  // 5 s with exponent 3 passes 10 s and 20 s and ends at 40 s.
  for (unsigned i = 0; i < exponent; ++i) {
    if (__builtin_mul_overflow(r, Duration::rep{2}, &r)) return Duration::max();
  }
  return Duration(r);
}

}  // namespace kestrun_broadcaster_cloud::link
