#pragma once
// Test helpers over the file-system seam (util/fs_ops.hpp).

#include "util/fs_ops.hpp"

#include <fcntl.h>

#include <cerrno>
#include <filesystem>

namespace kb_test {

// Counts the opens of one path while it lives; every call is the real one.
class OpenCounter {
public:
  explicit OpenCounter(std::filesystem::path path) : seam_(ops()) {
    path_ = std::move(path);
    opens_ = 0;
  }
  int opens() const { return opens_; }

private:
  static kestrun_broadcaster_core::util::FsOps ops() {
    auto o = kestrun_broadcaster_core::util::default_fs_ops();
    o.open = [](const char* p, int flags, unsigned mode) {
      if (path_ == p) ++opens_;
      return kestrun_broadcaster_core::util::default_fs_ops().open(p, flags, mode);
    };
    return o;
  }
  static inline std::filesystem::path path_;
  static inline int opens_ = 0;
  kestrun_broadcaster_core::util::ScopedFsOpsForTesting seam_;
};

}  // namespace kb_test

namespace kb_test {

// Makes one system call of the file writers fail with `error` while it lives
// (never the directory's open or flush), and counts how often files and
// directories are flushed. Every other call is the real one. One at a time.
class FsFault {
public:
  enum Step { None, Open, Write, Fsync, Close, Rename };

  FsFault(Step step, int error) : seam_(ops(step, error)) {}

  int file_fsyncs() const { return file_fsyncs_; }
  int dir_fsyncs() const { return dir_fsyncs_; }

private:
  using FsOps = kestrun_broadcaster_core::util::FsOps;
  static const FsOps& real() {
    static const FsOps r = kestrun_broadcaster_core::util::default_fs_ops();
    return r;
  }
  static FsOps ops(Step step, int error) {
    step_ = step;
    error_ = error;
    dir_fd_ = -1;
    file_fsyncs_ = 0;
    dir_fsyncs_ = 0;
    FsOps o = real();
    o.open = [](const char* p, int flags, unsigned mode) -> int {
      const bool dir = (flags & O_DIRECTORY) != 0;
      if (!dir && step_ == Open) return errno = error_, -1;
      const int fd = real().open(p, flags, mode);
      if (dir) dir_fd_ = fd;
      else if (fd == dir_fd_) dir_fd_ = -1;
      return fd;
    };
    o.write = [](int fd, const void* b, unsigned long n) -> long {
      if (step_ == Write) return errno = error_, -1;
      return real().write(fd, b, n);
    };
    o.fsync = [](int fd) -> int {
      if (fd == dir_fd_) {
        ++dir_fsyncs_;
      } else {
        ++file_fsyncs_;
        if (step_ == Fsync) return errno = error_, -1;
      }
      return real().fsync(fd);
    };
    o.close = [](int fd) -> int {
      const int r = real().close(fd);
      if (step_ == Close && fd != dir_fd_) return errno = error_, -1;
      return r;
    };
    o.rename = [](const char* a, const char* b) -> int {
      if (step_ == Rename) return errno = error_, -1;
      return real().rename(a, b);
    };
    return o;
  }

  static inline Step step_ = None;
  static inline int error_ = 0;
  static inline int dir_fd_ = -1;
  static inline int file_fsyncs_ = 0;
  static inline int dir_fsyncs_ = 0;
  kestrun_broadcaster_core::util::ScopedFsOpsForTesting seam_;
};

}  // namespace kb_test
