#pragma once
// The system calls the file helpers make (`atomic_write`, `read_file`), in one
// table. Production code always runs the real calls; a test replaces the table
// for a scope to make any step fail, since the tests run as root, where
// permissions cannot.

#include <sys/stat.h>

namespace kestrun_broadcaster_core::util {

struct FsOps {
  int (*open)(const char* path, int flags, unsigned mode);
  long (*read)(int fd, void* buf, unsigned long n);
  long (*write)(int fd, const void* buf, unsigned long n);
  int (*fsync)(int fd);
  int (*fchmod)(int fd, unsigned mode);
  int (*fstat)(int fd, struct stat* st);
  int (*stat)(const char* path, struct stat* st);   // follows links
  int (*lstat)(const char* path, struct stat* st);  // does not
  int (*close)(int fd);
  int (*rename)(const char* from, const char* to);
  int (*unlink)(const char* path);
};

// The real system calls.
FsOps default_fs_ops();

// The calls in force: the real ones unless a test has replaced them. The
// reference stays valid for the life of the process.
const FsOps& fs_ops();

// Replaces the calls for the whole process while it lives and puts back the
// ones it found when it goes. Scopes nest; they must end in reverse order.
// Every table ever installed is kept, so a call already under way on another
// thread never sees its table freed.
class ScopedFsOpsForTesting {
public:
  explicit ScopedFsOpsForTesting(const FsOps& ops);
  ~ScopedFsOpsForTesting();
  ScopedFsOpsForTesting(const ScopedFsOpsForTesting&) = delete;
  ScopedFsOpsForTesting& operator=(const ScopedFsOpsForTesting&) = delete;

private:
  const FsOps* previous_;
};

}  // namespace kestrun_broadcaster_core::util
