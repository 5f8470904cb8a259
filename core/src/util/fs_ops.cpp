/*
 * Routes file system calls through a table of function pointers that one process-wide atomic
 * pointer selects. A test scope installs a kept copy of its table and later restores the pointer
 * it found.
 */
#include "util/fs_ops.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

namespace kestrun_broadcaster_core::util {
namespace {

// `::open` is variadic, so its address would not fit the table's pointer type.
int sys_open(const char* p, int flags, unsigned mode) { return ::open(p, flags, static_cast<mode_t>(mode)); }
long sys_read(int fd, void* b, unsigned long n) { return ::read(fd, b, n); }
long sys_write(int fd, const void* b, unsigned long n) { return ::write(fd, b, n); }
int sys_fsync(int fd) { return ::fsync(fd); }
int sys_fchmod(int fd, unsigned mode) { return ::fchmod(fd, static_cast<mode_t>(mode)); }
int sys_fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int sys_stat(const char* p, struct stat* st) { return ::stat(p, st); }
int sys_lstat(const char* p, struct stat* st) { return ::lstat(p, st); }
int sys_close(int fd) { return ::close(fd); }
int sys_rename(const char* a, const char* b) { return ::rename(a, b); }
int sys_unlink(const char* p) { return ::unlink(p); }

// The entries go by position and must follow the field order of `FsOps`; `stat` and `lstat` share
// a type, so swapping them would still compile.
constexpr FsOps kReal{sys_open,  sys_read,  sys_write, sys_fsync,  sys_fchmod, sys_fstat,
                      sys_stat,  sys_lstat, sys_close, sys_rename, sys_unlink};

std::atomic<const FsOps*> g_current{&kReal};

// Every installed table, kept until the process ends (a list reachable from
// here, so leak checkers do not count it).
struct Kept {
  FsOps ops;
  Kept* next;
};
std::atomic<Kept*> g_kept{nullptr};

const FsOps* keep(const FsOps& ops) {
  auto* k = new Kept{ops, g_kept.load(std::memory_order_relaxed)};
  // A failed exchange reloads `k->next` with the current head, so a table pushed meanwhile by
  // another thread stays linked.
  while (!g_kept.compare_exchange_weak(k->next, k, std::memory_order_release, std::memory_order_relaxed)) {
  }
  return &k->ops;
}

}  // namespace

FsOps default_fs_ops() { return kReal; }

// The acquire pairs with the release of the installing exchange, so a reader sees the new table
// filled in.
const FsOps& fs_ops() { return *g_current.load(std::memory_order_acquire); }

ScopedFsOpsForTesting::ScopedFsOpsForTesting(const FsOps& ops)
    : previous_(g_current.exchange(keep(ops), std::memory_order_acq_rel)) {}

ScopedFsOpsForTesting::~ScopedFsOpsForTesting() { g_current.store(previous_, std::memory_order_release); }

}  // namespace kestrun_broadcaster_core::util
