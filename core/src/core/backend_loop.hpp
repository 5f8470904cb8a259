#pragma once
// How long the heartbeat loop (core/backend_loop.cpp) waits before its next
// cycle, and how a backend error is treated. Kept apart from `Core` so that
// the pacing reads as two small tables.

#include "backend/api_error.hpp"

#include <chrono>
#include <optional>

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

}  // namespace kestrun_broadcaster_core::core
