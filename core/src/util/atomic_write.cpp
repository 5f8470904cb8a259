#include "util/atomic_write.hpp"

#include "log/log.hpp"
#include "util/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace kestrun_broadcaster_core::util {
namespace {

const log::Target LOG{"kestrun_broadcaster_core::util"};

int sys_open(const char* p, int flags, unsigned mode) { return ::open(p, flags, static_cast<mode_t>(mode)); }
long sys_write(int fd, const void* b, unsigned long n) { return ::write(fd, b, n); }
int sys_fsync(int fd) { return ::fsync(fd); }
int sys_fchmod(int fd, unsigned mode) { return ::fchmod(fd, static_cast<mode_t>(mode)); }
int sys_close(int fd) { return ::close(fd); }
int sys_rename(const char* a, const char* b) { return ::rename(a, b); }
int sys_unlink(const char* p) { return ::unlink(p); }

std::atomic<FsOps*> g_ops{nullptr};
FsOps g_slots[2];
std::atomic<int> g_slot{0};

FsOps ops() {
  FsOps* p = g_ops.load(std::memory_order_acquire);
  return p ? *p : default_fs_ops();
}

std::error_code last_error() { return {errno, std::generic_category()}; }

std::atomic<bool> g_dir_fsync_warned{false};

bool dir_fsync_unsupported(int e) {
  return e == EINVAL || e == ENOTSUP || e == EOPNOTSUPP || e == ENOSYS;
}

}  // namespace

FsOps default_fs_ops() {
  return FsOps{sys_open, sys_write, sys_fsync, sys_fchmod, sys_close, sys_rename, sys_unlink};
}

FsOps set_fs_ops(const FsOps& next) {
  FsOps previous = ops();
  int slot = g_slot.fetch_add(1) % 2;
  g_slots[slot] = next;
  g_ops.store(&g_slots[slot], std::memory_order_release);
  return previous;
}

std::filesystem::path atomic_temp_path(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // The name goes into the temporary name as UTF-8, invalid bytes replaced.
  std::string name = to_utf8_lossy(path.filename().native());
  if (name.empty()) name = "state";
  return dir / ("." + name + "." + std::to_string(::getpid()) + ".tmp");
}

Result<void, std::error_code> atomic_write(const std::filesystem::path& path, std::string_view bytes,
                                           bool durable) {
  const FsOps os = ops();
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return err(ec);

  const std::filesystem::path tmp = atomic_temp_path(path);
  // A stale temporary file (or a link planted under its name) is removed, and
  // the new one is created exclusively and without following links, so the
  // write can never land anywhere but in our own fresh file.
  os.unlink(tmp.c_str());
  int fd = os.open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return err(last_error());

  auto fail = [&](std::error_code e) -> Result<void, std::error_code> {
    if (fd >= 0) os.close(fd);
    os.unlink(tmp.c_str());
    return err(e);
  };

  // The mode is set explicitly: the umask must not widen or narrow it.
  if (os.fchmod(fd, 0600) != 0) return fail(last_error());
  std::size_t done = 0;
  while (done < bytes.size()) {
    long n = os.write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    if (n == 0) return fail(std::make_error_code(std::errc::io_error));
    done += static_cast<std::size_t>(n);
  }
  if (durable && os.fsync(fd) != 0) return fail(last_error());
  if (os.close(fd) != 0) {
    fd = -1;
    return fail(last_error());
  }
  fd = -1;
  if (os.rename(tmp.c_str(), path.c_str()) != 0) return fail(last_error());

  if (durable) {
    int dfd = os.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    int e = 0;
    if (dfd < 0) {
      e = errno;
    } else {
      if (os.fsync(dfd) != 0) e = errno;
      os.close(dfd);
    }
    if (e != 0) {
      if (!dir_fsync_unsupported(e)) return err(std::error_code(e, std::generic_category()));
      if (!g_dir_fsync_warned.exchange(true)) {
        LOG.warn("directory fsync unsupported here: {} dir={}", std::generic_category().message(e),
                 dir.string());
      }
    }
  }
  return {};
}

}  // namespace kestrun_broadcaster_core::util
