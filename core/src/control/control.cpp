#include "control/control.hpp"

#include "log/log.hpp"
#include "util/atomic_write.hpp"
#include "util/file_reader.hpp"
#include "util/fs_ops.hpp"
#include "util/text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <variant>

namespace kestrun_broadcaster_core::control {
namespace {

const log::Target LOG{"kestrun_broadcaster_core::control"};

constexpr std::string_view kRequestSuffix = ".req.json";
constexpr std::string_view kResultSuffix = ".res.json";

std::filesystem::path control_dir(const std::filesystem::path& data_dir) { return data_dir / "control"; }

struct Pending {
  std::string name;
  std::int64_t mtime_sec = 0;  // the epoch when unknown, so such files come first
  std::int64_t mtime_nsec = 0;
  std::optional<struct stat> st;  // of the entry itself, links not followed
};

// Why a file of this type is removed unread.
std::string refused_type(unsigned type) {
  switch (type) {
    case S_IFLNK: return "a symbolic link";
    case S_IFIFO: return "a fifo";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFSOCK: return "a socket";
    default: return "not a regular file";
  }
}

struct Refused {
  std::string reason;
};
struct Unreadable {};
using ReadOutcome = std::variant<std::string, Refused, Unreadable>;

// Links are not followed, and nothing but a regular file of at most
// kMaxRequestBytes is read, so a request can neither block nor read without
// bound.
constexpr util::FileReadRules kRequestRules{util::FileReadRules::Links::Refuse, kMaxRequestBytes,
                                            util::FileReadRules::OverCap::Refuse};

// Reads a request file; the listing's look at the entry, when it has one, is
// the one the opened file must match.
//
// A directory is simply unreadable: it gets no warning, and as it cannot be
// unlinked it stays, so a warning would repeat on every pass.
ReadOutcome read_request_file(const std::filesystem::path& path, const Pending& entry) {
  auto content = util::read_file(path, kRequestRules, entry.st ? &*entry.st : nullptr);
  if (content) return std::move(content->bytes);
  const util::FileReadError& e = content.error();
  switch (e.kind) {
    case util::FileReadError::Kind::NotRegular:
      if (e.file_type == S_IFDIR) return Unreadable{};
      return Refused{refused_type(e.file_type)};
    case util::FileReadError::Kind::TooLarge:
      return Refused{"larger than " + std::to_string(kMaxRequestBytes) + " bytes"};
    case util::FileReadError::Kind::NotFound:
    case util::FileReadError::Kind::Replaced:
    case util::FileReadError::Kind::Io:
      break;
  }
  return Unreadable{};
}

std::vector<Pending> list_pending(const std::filesystem::path& dir) {
  std::vector<Pending> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  const int dfd = ::dirfd(d);
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string_view name(e->d_name);
    if (name.size() < kRequestSuffix.size() || !name.ends_with(kRequestSuffix)) continue;
    if (!util::is_valid_utf8(name)) continue;
    Pending p;
    p.name = std::string(name);
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      p.st = st;
      p.mtime_sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
      p.mtime_nsec = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
    }
    out.push_back(std::move(p));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const Pending& a, const Pending& b) {
    return std::tie(a.mtime_sec, a.mtime_nsec, a.name) < std::tie(b.mtime_sec, b.mtime_nsec, b.name);
  });
  return out;
}

}  // namespace

LockFile::LockFile(LockFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

LockFile::~LockFile() { release(); }

void LockFile::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

util::Result<LockFile, api::CoreError> acquire_lock(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return util::err(api::CoreError::storage(data_dir.string() + ": " + ec.message()));
  const std::filesystem::path path = data_dir / "core.lock";
  // Close-on-exec: a child started while we run must not inherit the
  // descriptor, or the lock would outlive us for as long as the child lives.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    const std::error_code oe(errno, std::generic_category());
    return util::err(api::CoreError::storage(path.string() + ": " + oe.message()));
  }
  // flock belongs to the open file description, so a second open of the same
  // file in this very process is refused as well.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return util::err(
        api::CoreError::storage("another Kestrun Broadcaster instance is using " + data_dir.string()));
  }
  return LockFile(fd, path);
}

std::vector<ControlRequest> take_requests(const std::filesystem::path& data_dir) {
  const std::filesystem::path dir = control_dir(data_dir);
  std::vector<ControlRequest> requests;
  for (const Pending& entry : list_pending(dir)) {
    const std::filesystem::path path = dir / entry.name;
    ReadOutcome read = read_request_file(path, entry);
    std::optional<ControlRequest> request;
    if (const auto* bytes = std::get_if<std::string>(&read)) {
      auto parsed = parse_request(*bytes);
      if (parsed) request = std::move(parsed).value();
    }
    // Removes the entry itself (a link, not its target), never a directory.
    // A failure leaves it for the next pass, silently: on a read-only
    // directory it would be told again every pass.
    const bool removed = util::fs_ops().unlink(path.c_str()) == 0;
    if (const auto* refused = std::get_if<Refused>(&read); refused && removed) {
      LOG.warn("control request removed unread: {} path={}", refused->reason, path.string());
    }
    if (request) requests.push_back(std::move(*request));
  }
  return requests;
}

bool result_id_allowed(std::string_view id) {
  // A NUL would end the path early at the system call, and other control
  // characters make names nobody can type; both are refused like a slash.
  for (char32_t c : util::decode_utf8_lossy(id)) {
    if (c == U'.' || c == U'/' || c == U'\\') return false;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

void write_result(const std::filesystem::path& data_dir, std::string_view id,
                  const util::Result<void, api::CoreError>& outcome) {
  if (!result_id_allowed(id)) return;
  const std::filesystem::path path = control_dir(data_dir) / (std::string(id) + std::string(kResultSuffix));
  (void)util::atomic_write(path, result_json(outcome), true);
}

}  // namespace kestrun_broadcaster_core::control
