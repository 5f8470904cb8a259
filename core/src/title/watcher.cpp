#include "title/watcher.hpp"

#include "log/log.hpp"
#include "title/decode.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kestrun_broadcaster_core::title {
namespace {

const log::Target LOG{"kestrun_broadcaster_core::title"};

struct Content {
  std::string bytes;
  bool cut = false;
};

// Reads at most kNowPlayingMaxBytes of a regular file. Anything else (a FIFO,
// a device, a directory) is refused without reading: a FIFO would block and a
// device like /dev/zero never ends.
std::optional<Content> read_regular_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  Content c;
  // One byte more than the limit tells a file that is exactly at the limit
  // from one that goes on.
  c.bytes.resize(kNowPlayingMaxBytes + 1);
  std::size_t got = 0;
  while (got < c.bytes.size()) {
    const ssize_t n = ::read(fd, c.bytes.data() + got, c.bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  c.cut = got > kNowPlayingMaxBytes;
  c.bytes.resize(c.cut ? kNowPlayingMaxBytes : got);
  return c;
}

}  // namespace

NowPlayingWatcher::NowPlayingWatcher(std::filesystem::path path) : path_(std::move(path)) {}

bool NowPlayingWatcher::poll() {
  const auto in_use = serial_.enter();
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    const std::error_code ec(errno, std::generic_category());
    if (!warned_) {
      LOG.warn("now-playing file unavailable: {} path={}", ec.message(), path_.string());
      warned_ = true;
    }
    seen_.reset();
    pending_.reset();
    const bool had = title_.has_value();
    title_.reset();
    return had;
  }
  warned_ = false;
  const Stamp stamp{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec),
                    static_cast<std::uint64_t>(st.st_size)};
  if (seen_ && *seen_ == stamp) return false;
  if (!pending_ || *pending_ != stamp) {
    pending_ = stamp;
    return false;
  }
  pending_.reset();
  seen_ = stamp;

  std::optional<std::string> next;
  if (auto content = read_regular_file(path_)) {
    next = clean_title(decode_now_playing(content->bytes, content->cut));
  }
  if (next == title_) return false;
  title_ = std::move(next);
  return true;
}

}  // namespace kestrun_broadcaster_core::title
