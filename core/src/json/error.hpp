#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestrun_broadcaster_core::json {

struct Position {
  std::uint32_t line = 1;
  std::uint32_t column = 0;
  bool operator==(const Position&) const = default;
};

// A reading failure. Errors from text carry the position where the reader
// stood; errors from a built tree (arguments of the window's commands) do not.
struct Error {
  std::string message;
  std::optional<Position> position;

  // "{message} at line {} column {}", or the bare message without a position.
  std::string to_string() const;
  bool operator==(const Error&) const = default;
};

}  // namespace kestrun_broadcaster_core::json
