#pragma once
// Small JSON files kept in the data directory: read whole, written whole.

#include "json/codec.hpp"
#include "util/atomic_write.hpp"
#include "util/file_reader.hpp"
#include "util/result.hpp"

#include <filesystem>
#include <optional>
#include <system_error>

namespace kestrun_broadcaster_core::util {

// The record `T` read from the file at `path`, or nothing: a file that is
// missing, unreadable or not one JSON value of `T` (followed by nothing but
// blanks) reads as absent, and the cause is dropped. Never logs.
template <typename T>
std::optional<T> read_json(const std::filesystem::path& path) {
  auto content = read_file(path, {});
  if (!content) return std::nullopt;
  auto value = json::from_text<T>(content->bytes);
  if (!value) return std::nullopt;
  return std::move(value).value();
}

// Replaces the file at `path` with `value` in the kit's indented form, readable
// by the user alone. The bytes are ready before the file is opened; the write
// is atomic and durable (file and directory flushed), creates missing
// directories, and never follows or keeps what lies under the temporary name
// (`atomic_write`).
template <typename T>
Result<void, std::error_code> write_json_private(const std::filesystem::path& path, const T& value) {
  const std::string text = json::to_pretty(value);
  return atomic_write(path, text, true);
}

}  // namespace kestrun_broadcaster_core::util
