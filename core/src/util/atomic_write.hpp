#pragma once
// Crash-safe replacement of a file: write a private temporary file beside the
// target, optionally flush it, rename it over the target, optionally flush the
// directory. Readers only ever see the old or the new content. Its system
// calls go through `fs_ops()` (util/fs_ops.hpp), so tests can fail each step.

#include "util/result.hpp"

#include <filesystem>
#include <string_view>
#include <system_error>

namespace kestrun_broadcaster_core::util {

Result<void, std::error_code> atomic_write(const std::filesystem::path& path, std::string_view bytes,
                                           bool durable);
// The same with the file's mode given (0600 above), set whatever the umask.
Result<void, std::error_code> atomic_write(const std::filesystem::path& path, std::string_view bytes,
                                           bool durable, unsigned mode);

// The temporary name used for `path`: ".{name}.{pid}.tmp" in the same directory.
std::filesystem::path atomic_temp_path(const std::filesystem::path& path);

}  // namespace kestrun_broadcaster_core::util
