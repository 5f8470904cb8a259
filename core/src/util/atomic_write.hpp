#pragma once
// Crash-safe replacement of a file: write a private temporary file beside the
// target, optionally flush it, rename it over the target, optionally flush the
// directory. Readers only ever see the old or the new content.

#include "util/result.hpp"

#include <filesystem>
#include <string_view>
#include <system_error>

namespace kestrun_broadcaster_core::util {

Result<void, std::error_code> atomic_write(const std::filesystem::path& path, std::string_view bytes,
                                           bool durable);

// The temporary name used for `path`: ".{name}.{pid}.tmp" in the same directory.
std::filesystem::path atomic_temp_path(const std::filesystem::path& path);

// The system calls atomic_write makes, replaceable so tests can make each step
// fail (the tests run as root, where permissions cannot).
struct FsOps {
  int (*open)(const char* path, int flags, unsigned mode);
  long (*write)(int fd, const void* buf, unsigned long n);
  int (*fsync)(int fd);
  int (*fchmod)(int fd, unsigned mode);
  int (*close)(int fd);
  int (*rename)(const char* from, const char* to);
  int (*unlink)(const char* path);
};
FsOps default_fs_ops();
// Installs `ops` for the whole process; returns the previous set.
FsOps set_fs_ops(const FsOps& ops);

}  // namespace kestrun_broadcaster_core::util
