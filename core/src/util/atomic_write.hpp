#pragma once
// Crash-safe replacement of a file: write a private temporary file beside the
// target, optionally flush it, rename it over the target, optionally flush the
// directory. Readers only ever see the old or the new content. Its system
// calls go through `fs_ops()` (util/fs_ops.hpp), so tests can fail each step.

#include "util/result.hpp"

#include <sys/types.h>

#include <filesystem>
#include <optional>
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

// The process that wrote a temporary file named exactly ".{name}.{pid}.tmp"
// (a non-empty name, a decimal process id without leading zeros); nothing
// for any other name.
std::optional<pid_t> atomic_temp_owner(std::string_view file_name);

// Removes, without reading them, the temporary files of `atomic_write` that
// lie directly in `dir` and whose writer no longer runs: its process is gone,
// or the process with that id now is not this program. A crash between
// writing and renaming leaves them behind, and one of a secrets file keeps
// secrets that may since have been deleted. Each removal is logged (INFO).
// Files of this process and of other running copies of this program stay,
// as does every name not of the exact form, and anything not a plain file.
void remove_stale_temp_files(const std::filesystem::path& dir);

}  // namespace kestrun_broadcaster_core::util
