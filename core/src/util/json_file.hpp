#pragma once
// Small JSON files kept in the data directory: read whole, written whole.

#include "json/codec.hpp"
#include "util/atomic_write.hpp"
#include "util/file_reader.hpp"
#include "util/result.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <system_error>

namespace kestrun_broadcaster_core::util {

// The record `T` read from the file at `path`, or nothing: a file that is
// missing, unreadable, over `max_bytes` or not one JSON value of `T`
// (followed by nothing but blanks) reads as absent, and the cause is dropped.
// Never logs.
template <typename T>
std::optional<T> read_json(const std::filesystem::path& path, std::size_t max_bytes) {
  FileReadRules rules;
  rules.max_bytes = max_bytes;
  auto content = read_file(path, rules);
  if (!content) return std::nullopt;
  auto value = json::from_text<T>(content->bytes);
  if (!value) return std::nullopt;
  return std::move(value).value();
}

// Replaces the file at `path` with `value` in the kit's indented form, readable
// by the user alone. The bytes are ready before the file is opened; the write
// is atomic and durable (file and directory flushed), creates missing
// directories, and never follows or keeps what lies under the temporary name
// (`atomic_write`). A text over `max_bytes`, which `read_json` would refuse,
// is not written and the file stays as it is: `errc::file_too_large`. Never
// logs.
template <typename T>
Result<void, std::error_code> write_json_private(const std::filesystem::path& path, const T& value,
                                                 std::size_t max_bytes) {
  const std::string text = json::to_pretty(value);
  if (text.size() > max_bytes) return err(std::make_error_code(std::errc::file_too_large));
  return atomic_write(path, text, true);
}

}  // namespace kestrun_broadcaster_core::util
