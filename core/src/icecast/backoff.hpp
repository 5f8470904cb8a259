#pragma once
// How long a stream output waits before its next attempt: a doubling delay
// with ±20 % jitter after failures, and the shorter waits for a mount that
// another source still holds.

#include "util/rng.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

namespace kestrun_broadcaster_core::icecast::backoff {

using Seconds = std::chrono::duration<double>;
using Clock = std::chrono::steady_clock;

// The longest wait, jitter included.
inline constexpr double kMaxSeconds = 30.0;

// The un-jittered delay after `failures` consecutive failures: 2, 4, 8, 16,
// then 30 s.
Seconds base_delay(std::uint32_t failures);

// The delay before the next attempt after `failures` consecutive failures:
// the base with one draw of `rng` as ±20 % jitter, never above 30 s. Counts
// the failure (saturating).
Seconds next_delay(std::uint32_t& failures, util::Rng& rng);

// The wait after an attempt found the mount busy at `now`. Short while the
// mount is likely held by our own previous connection (5 s after the last
// drop), or while a grace or fast-retry period lasts; a minute otherwise, so
// a mount that someone else holds is not hammered.
Seconds mount_busy_wait(Clock::time_point now, Clock::time_point last_drop, std::optional<Clock::time_point> grace_until,
                        std::optional<Clock::time_point> fast_retry_until);

}  // namespace kestrun_broadcaster_core::icecast::backoff
