#include "util/atomic_write.hpp"

#include "log/log.hpp"
#include "util/fs_ops.hpp"
#include "util/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <string>

namespace kestrun_broadcaster_core::util {
namespace {

const log::Target LOG{"kestrun_broadcaster_core::util"};

std::error_code last_error() { return {errno, std::generic_category()}; }

std::atomic<bool> g_dir_fsync_warned{false};

bool dir_fsync_unsupported(int e) {
  return e == EINVAL || e == ENOTSUP || e == EOPNOTSUPP || e == ENOSYS;
}

// Whether the process `pid` runs this program's executable. A process we may
// not look at (another user's) or that is gone or a zombie is not ours.
bool runs_this_program(pid_t pid) {
  struct stat own {};
  struct stat other {};
  if (::stat("/proc/self/exe", &own) != 0) return true;  // cannot tell: keep the file
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  if (::stat(exe.c_str(), &other) != 0) return false;
  return own.st_dev == other.st_dev && own.st_ino == other.st_ino;
}

bool writer_gone(pid_t pid) {
  if (pid == ::getpid()) return false;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  return !runs_this_program(pid);
}

}  // namespace

std::optional<pid_t> atomic_temp_owner(std::string_view file_name) {
  constexpr std::string_view kSuffix = ".tmp";
  if (file_name.size() < 1 + 1 + 1 + 1 + kSuffix.size() || file_name.front() != '.' ||
      !file_name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  const std::string_view inner = file_name.substr(1, file_name.size() - 1 - kSuffix.size());
  const auto dot = inner.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view digits = inner.substr(dot + 1);
  if (digits.empty() || digits.front() == '0') return std::nullopt;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

void remove_stale_temp_files(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;  // no directory yet: nothing was left behind
  for (const auto end = std::filesystem::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) return;
    const std::filesystem::path path = it->path();
    const auto owner = atomic_temp_owner(path.filename().native());
    if (!owner || !writer_gone(*owner)) continue;
    // Plain files only, and never through a link.
    std::error_code status_ec;
    if (!it->is_regular_file(status_ec) || it->is_symlink(status_ec)) continue;
    if (fs_ops().unlink(path.c_str()) != 0) {
      LOG.warn("stale temporary file not removed: {} file={}", std::generic_category().message(errno),
               sanitize_line(to_utf8_lossy(path.filename().native())));
      continue;
    }
    LOG.info("stale temporary file removed file={} pid={}", sanitize_line(to_utf8_lossy(path.filename().native())),
             *owner);
  }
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
