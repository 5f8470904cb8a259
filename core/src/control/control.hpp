#pragma once
// Local control of a running core: the instance lock "core.lock" of the data
// directory, and the request files other programs drop into its "control"
// directory, each answered by a result file.

#include "control/request.hpp"
#include "util/result.hpp"

#include <filesystem>
#include <string_view>
#include <vector>

namespace kestrun_broadcaster_core::control {

// Request files larger than this are removed unread.
inline constexpr std::size_t kMaxRequestBytes = 64 * 1024;

// The open, locked "core.lock". The lock lasts until the object goes (or the
// process ends); the descriptor is close-on-exec, so child processes never
// carry it.
class LockFile {
public:
  LockFile() = default;
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  bool held() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // Closes the file, which gives the lock up.
  void release();

private:
  friend util::Result<LockFile, api::CoreError> acquire_lock(const std::filesystem::path& data_dir);
  LockFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// Takes the exclusive lock of the data directory without waiting. Fails with a
// storage error when the directory or the file cannot be made, or when anyone
// else holds the lock, another open of the same file in this process included.
util::Result<LockFile, api::CoreError> acquire_lock(const std::filesystem::path& data_dir);

// Every valid request waiting in "control", oldest first (modification time,
// then file name). Each request file looked at is removed, valid or not;
// anything else that is not a regular file of at most kMaxRequestBytes (a
// link, a FIFO, a device) is removed unread with a warning. A directory of
// that name is left alone, silently. Never fails: an unreadable "control" has
// no requests.
std::vector<ControlRequest> take_requests(const std::filesystem::path& data_dir);

// Writes "{id}.res.json" in "control" atomically and durably. An id that could
// leave the directory or make an odd name (a dot, a slash, a backslash, a
// control character) gets no file; failures are dropped, the request has run
// all the same.
void write_result(const std::filesystem::path& data_dir, std::string_view id,
                  const util::Result<void, api::CoreError>& outcome);

// Whether write_result accepts this id.
bool result_id_allowed(std::string_view id);

}  // namespace kestrun_broadcaster_core::control
