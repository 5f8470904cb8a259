/*
 * Turns a path into the bytes of a regular file or a typed error. Control runs from a look at the
 * path to an open, a second look through the descriptor, and a loop that fills a growing buffer
 * until end of file or the cap. These calls come from one table fetched at the start, while
 * `UniqueFd` closes the descriptor directly on each way out.
 */
#include "util/file_reader.hpp"

#include "util/fs_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace kestrun_broadcaster_core::util {
namespace {

// The first allocation for a file whose size is not yet known to be larger;
// what the file system reports can be stale (or 0, as in /proc).
constexpr std::size_t kFirstRoom = 4096;

FileReadError from_errno(int e) {
  FileReadError out;
  out.kind = e == ENOENT ? FileReadError::Kind::NotFound : FileReadError::Kind::Io;
  out.error = e;
  return out;
}

FileReadError of_kind(FileReadError::Kind kind, unsigned file_type = 0) {
  FileReadError out;
  out.kind = kind;
  out.file_type = file_type;
  return out;
}

bool over(const struct stat& st, const std::optional<std::size_t>& cap) {
  // A size equal to the cap passes, a negative one counts as over, and without a cap nothing is
  // over.
  return cap && (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > *cap);
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // `other` is emptied before the old descriptor is closed, so no descriptor has two owners that
  // would both close it.
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  // A failed close of a descriptor we only read from loses nothing.
  if (fd_ >= 0) (void)::close(fd_);
  fd_ = fd;
}

std::error_code FileReadError::code() const {
  switch (kind) {
    case Kind::NotFound:
      // A code of value 0 would read as success, so an unset errno becomes ENOENT here and EIO
      // below.
      return {error != 0 ? error : ENOENT, std::generic_category()};
    case Kind::NotRegular:
      return std::make_error_code((file_type & S_IFMT) == S_IFDIR ? std::errc::is_a_directory
                                                                  : std::errc::invalid_argument);
    case Kind::TooLarge:
      return std::make_error_code(std::errc::file_too_large);
    case Kind::Replaced:
      return std::make_error_code(std::errc::resource_unavailable_try_again);
    case Kind::Io:
      break;
  }
  return {error != 0 ? error : EIO, std::generic_category()};
}

Result<FileContent, FileReadError> read_file(const std::filesystem::path& path, const FileReadRules& rules,
                                             const struct stat* seen) {
  using Kind = FileReadError::Kind;
  const FsOps& os = fs_ops();
  const bool refuse_links = rules.links == FileReadRules::Links::Refuse;
  const bool refuse_over = rules.over_cap == FileReadRules::OverCap::Refuse;

  // The look: nothing but a regular file is opened.
  struct stat look {};
  if (seen != nullptr) {
    look = *seen;
  } else if ((refuse_links ? os.lstat : os.stat)(path.c_str(), &look) != 0) {
    return err(from_errno(errno));
  }
  if (!S_ISREG(look.st_mode)) return err(of_kind(Kind::NotRegular, look.st_mode & S_IFMT));
  if (refuse_over && over(look, rules.max_bytes)) return err(of_kind(Kind::TooLarge));

  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (refuse_links) flags |= O_NOFOLLOW;
  UniqueFd fd(os.open(path.c_str(), flags, 0));
  if (!fd) {
    const int e = errno;
    // A link put in place since the look.
    if (refuse_links && e == ELOOP) return err(of_kind(Kind::NotRegular, S_IFLNK));
    return err(from_errno(e));
  }
  struct stat st {};
  if (os.fstat(fd.get(), &st) != 0) return err(from_errno(errno));
  if (st.st_dev != look.st_dev || st.st_ino != look.st_ino || !S_ISREG(st.st_mode)) {
    return err(of_kind(Kind::Replaced));
  }
  // The file may have grown since the look, so the opened file's size is tested too.
  if (refuse_over && over(st, rules.max_bytes)) return err(of_kind(Kind::TooLarge));

  // One byte past the cap tells a file that ends at the cap from one that goes on.
  const std::size_t limit = rules.max_bytes ? *rules.max_bytes + 1 : std::numeric_limits<std::size_t>::max();
  const auto size_hint = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
  FileContent content;
  // The spare byte leaves room for the read that finds the end: for 10000 bytes reported, the
  // buffer holds 10001 and need not grow.
  content.bytes.resize(std::min(limit, std::max(kFirstRoom, size_hint + 1)));
  std::size_t got = 0;
  while (got < limit) {
    // A full buffer must grow first, since a read of zero bytes returns 0 and would pass for the
    // end of the file.
    if (got == content.bytes.size()) content.bytes.resize(std::min(limit, 2 * content.bytes.size()));
    const long n = os.read(fd.get(), content.bytes.data() + got, content.bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(from_errno(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // With a cap of 100 the loop stops at 101 bytes at most: a file of 100 passes whole, a longer
  // one is refused or cut to 100. This also catches growth during the read and sizes reported too
  // small.
  if (rules.max_bytes && got > *rules.max_bytes) {
    if (refuse_over) return err(of_kind(Kind::TooLarge));
    content.cut = true;
    got = *rules.max_bytes;
  }
  content.bytes.resize(got);
  return content;
}

}  // namespace kestrun_broadcaster_core::util
