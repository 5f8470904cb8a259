#pragma once
// How long the heartbeat loop waits before its next cycle, and what a backend
// change posted from the window carries. Kept apart from `Core` so that the
// pacing reads as two small tables.

#include "backend/api_error.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <variant>

namespace kestrun_broadcaster_core::core {

using Wait = std::chrono::nanoseconds;

// After an accepted reply: its `next_heartbeat_s`, 10 s when absent, kept
// within 1 s to 60 s.
Wait heartbeat_wait(std::optional<double> next_heartbeat_s);
// After a reply dropped because a log-in or a local action overtook it.
inline constexpr Wait kDroppedWait = std::chrono::milliseconds(300);
// Between checks while the device has no backend identity.
inline constexpr Wait kIdleWait = std::chrono::seconds(1);
// Between reads of a kept log-in's device token that the keychain could not
// give (each read may take up to the keychain's 3 s).
inline constexpr Wait kTokenRetry = std::chrono::seconds(5);

// How a backend error is treated, decided before anything is recorded.
enum class ErrorClass { Revoked, Unreachable, Backend };
ErrorClass classify(const backend::ApiError& error);
Wait error_wait(ErrorClass kind);

// One desired-state change: a gain in dB, or an input device (none: the
// system default input).
struct GainChange {
  float gain_db = 0.0f;
};
struct InputChange {
  std::optional<std::string> device;
};
using DesiredChange = std::variant<GainChange, InputChange>;

}  // namespace kestrun_broadcaster_core::core
