#include "title/watcher.hpp"

#include "log/log.hpp"
#include "title/decode.hpp"
#include "util/file_reader.hpp"
#include "util/fs_ops.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace kestrun_broadcaster_core::title {
namespace {

const log::Target LOG{"kestrun_broadcaster_core::title"};

// At most kNowPlayingMaxBytes of the file, marked when cut. Anything but a
// regular file (a FIFO, a device, a directory) is refused before it is opened:
// a FIFO would block and a device like /dev/zero never ends.
constexpr util::FileReadRules kRules{util::FileReadRules::Links::Follow, kNowPlayingMaxBytes,
                                     util::FileReadRules::OverCap::Truncate};

}  // namespace

NowPlayingWatcher::NowPlayingWatcher(std::filesystem::path path) : path_(std::move(path)) {}

bool NowPlayingWatcher::poll() {
  const auto in_use = serial_.enter();
  struct stat st {};
  if (util::fs_ops().stat(path_.c_str(), &st) != 0) {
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

  // The look that gave the stamp is the one the file must still match.
  auto content = util::read_file(path_, kRules, &st);
  if (!content && content.error().kind == util::FileReadError::Kind::Replaced) {
    // Replaced since the look (a writer renaming a new file into place): the
    // new file waits for its own two polls, and the title stays until then.
    seen_.reset();
    return false;
  }
  std::optional<std::string> next;
  if (content) next = clean_title(decode_now_playing(content->bytes, content->cut));
  if (next == title_) return false;
  title_ = std::move(next);
  return true;
}

}  // namespace kestrun_broadcaster_core::title
