#include "util/atomic_write.hpp"

#include "log/log.hpp"
#include "util/fs_ops.hpp"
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

std::error_code last_error() { return {errno, std::generic_category()}; }

std::atomic<bool> g_dir_fsync_warned{false};

bool dir_fsync_unsupported(int e) {
  return e == EINVAL || e == ENOTSUP || e == EOPNOTSUPP || e == ENOSYS;
}

}  // namespace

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
  return atomic_write(path, bytes, durable, 0600);
}

Result<void, std::error_code> atomic_write(const std::filesystem::path& path, std::string_view bytes,
                                           bool durable, unsigned mode) {
  const FsOps& os = fs_ops();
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
  if (os.fchmod(fd, mode) != 0) return fail(last_error());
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
