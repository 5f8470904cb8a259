#pragma once
// What a change of the gain or the input device posted from the window
// carries (core/desired.cpp).

#include <optional>
#include <string>
#include <variant>

namespace kestrun_broadcaster_core::core {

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
