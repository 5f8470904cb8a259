#pragma once
// Reading a small file whole, safely whatever has been put at its path.
//
// The path is looked at first (following links or not, as the caller says)
// and only a regular file is opened at all, so a device is never touched. The
// open is non-blocking, so a FIFO slipped in after the look cannot stall the
// caller, and the open descriptor must be the very regular file the look found
// (same device and inode). A cap bounds how much is read. The system calls go
// through `fs_ops()` (util/fs_ops.hpp), so tests can make any of them fail.

#include "util/result.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

struct stat;

namespace kestrun_broadcaster_core::util {

// One open file descriptor, closed when its owner goes.
class UniqueFd {
public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release();
  // Closes the descriptor held, if any, and holds `fd` instead.
  void reset(int fd = -1);

private:
  int fd_ = -1;
};

struct FileReadRules {
  enum class Links { Follow, Refuse };
  enum class OverCap { Refuse, Truncate };

  Links links = Links::Follow;
  // At most this many bytes; none: no cap.
  std::optional<std::size_t> max_bytes;
  // A longer file is refused (`TooLarge`), or its first `max_bytes` are
  // returned marked as cut.
  OverCap over_cap = OverCap::Refuse;
};

struct FileContent {
  std::string bytes;
  bool cut = false;  // only the beginning of a longer file (`OverCap::Truncate`)

  bool operator==(const FileContent&) const = default;
};

struct FileReadError {
  enum class Kind {
    NotFound,    // nothing at the path (or a link to nothing)
    NotRegular,  // a directory, a FIFO, a device, a socket, or a link where links are refused
    TooLarge,    // over the cap, with `OverCap::Refuse`
    Replaced,    // what was opened is not what the look found: it changed meanwhile
    Io,          // any other failure; `error` says which
  };
  Kind kind = Kind::Io;
  int error = 0;            // the errno value of `Io` and `NotFound`
  unsigned file_type = 0;   // the S_IFMT bits of what was found (`NotRegular`)

  // As an error code: ENOENT, EISDIR for a directory and EINVAL for any other
  // kind of file, EFBIG, EAGAIN for a replaced file, or the errno value.
  std::error_code code() const;
  std::string message() const { return code().message(); }

  bool operator==(const FileReadError&) const = default;
};

// Reads the file at `path` by `rules`; never blocks on a FIFO or device.
// `seen` is the caller's own look at the path, taken in place of a new one
// (lstat where links are refused, stat where they are followed).
Result<FileContent, FileReadError> read_file(const std::filesystem::path& path, const FileReadRules& rules,
                                             const struct stat* seen = nullptr);

}  // namespace kestrun_broadcaster_core::util
