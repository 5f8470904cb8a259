// The one file reader: what it refuses to open, its cap, and a file that
// changes between the look and the open.

#include "support/fs_seam.hpp"
#include "support/test_support.hpp"
#include "util/file_reader.hpp"
#include "util/fs_ops.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

namespace {

namespace util = kestrun_broadcaster_core::util;
namespace fs = std::filesystem;
using Kind = util::FileReadError::Kind;
using Rules = util::FileReadRules;

constexpr Rules kFollow{};
// The fields are, in order, how links are treated, the cap, and what happens to a file over it.
// Without a cap the last one has nothing to act on.
constexpr Rules kRefuseLinks{Rules::Links::Refuse, std::nullopt, Rules::OverCap::Refuse};

// Runs read_file on its own thread; a read still blocked after 10 s counts as
// hung, and the FIFO `fifo` is then opened for writing to release it.
util::Result<util::FileContent, util::FileReadError> read_without_hanging(const fs::path& path, const Rules& rules,
                                                                           const fs::path& fifo, bool& hung) {
  std::promise<util::Result<util::FileContent, util::FileReadError>> done;
  auto result = done.get_future();
  std::thread t([&] { done.set_value(util::read_file(path, rules)); });
  // Recorded before the loop below frees the reader, so a read that only ended because of that
  // help still counts as hung.
  hung = result.wait_for(std::chrono::seconds(10)) != std::future_status::ready;
  while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    // Opening a FIFO for writing without blocking fails while nobody has it open for reading,
    // hence the retry every 50 ms. Once it works, the close that follows gives the reader its end
    // of file.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  // The result is ready by now, so the join cannot wait on a blocked read. The thread uses `path`
  // and `rules` by reference, so it must be finished before this returns.
  t.join();
  return result.get();
}

TEST(FileReader, ReadsARegularFileWholeFollowingLinksWhenAllowed) {
  kb_test::TempDir dir;
  std::string big(100'000, 'x');
  big.back() = 'y';
  kb_test::write_file(dir / "big", big);
  fs::create_symlink(dir / "big", dir / "link");

  auto r = util::read_file(dir / "big", kFollow);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bytes, big);
  EXPECT_FALSE(r->cut);
  auto via_link = util::read_file(dir / "link", kFollow);
  ASSERT_TRUE(via_link);
  EXPECT_EQ(via_link->bytes, big);

  auto refused = util::read_file(dir / "link", kRefuseLinks);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::NotRegular);
  // The type reported is the link's own and not that of the regular file behind it: with links
  // refused, the look stops at the link.
  EXPECT_EQ(refused.error().file_type, unsigned{S_IFLNK});
}

// Nothing but a regular file is opened at all: a device is never touched and
// a FIFO without a writer cannot block.
TEST(FileReader, WhatIsNotARegularFileIsRefusedUnopened) {
  kb_test::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directories(dir / "dir");
  struct Case {
    fs::path target;
    unsigned type;
    std::error_code code;
  };
  const Case cases[] = {
      {dir / "fifo", S_IFIFO, std::make_error_code(std::errc::invalid_argument)},
      {"/dev/zero", S_IFCHR, std::make_error_code(std::errc::invalid_argument)},
      {dir / "dir", S_IFDIR, std::make_error_code(std::errc::is_a_directory)},
  };
  for (const auto& c : cases) {
    // Each target is reached through a link of the same name, so the counter watches one path, and
    // the type expected is that of the target. A directory gets its own error code, the other two
    // share one.
    const auto path = dir / "file";
    fs::remove(path);
    fs::create_symlink(c.target, path);
    kb_test::OpenCounter counter(path);
    bool hung = false;
    auto r = read_without_hanging(path, kFollow, dir / "fifo", hung);
    EXPECT_FALSE(hung) << c.target;
    ASSERT_FALSE(r) << c.target;
    EXPECT_EQ(r.error().kind, Kind::NotRegular) << c.target;
    EXPECT_EQ(r.error().file_type, c.type) << c.target;
    EXPECT_EQ(r.error().code(), c.code) << c.target;
    EXPECT_EQ(counter.opens(), 0) << c.target;
  }
}

TEST(FileReader, MissingFilesAndDanglingLinksAreNotFound) {
  kb_test::TempDir dir;
  // The link itself exists, but with links followed it is the missing target that counts, so it
  // gives the same error as a path with nothing there.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  for (const auto& path : {dir / "absent", dir / "dangling"}) {
    auto r = util::read_file(path, kFollow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::NotFound);
    EXPECT_EQ(r.error().code(), std::errc::no_such_file_or_directory);
  }
}

TEST(FileReader, TheCapRefusesOrCutsAsAsked) {
  kb_test::TempDir dir;
  constexpr std::size_t kCap = 1000;
  const Rules refuse{Rules::Links::Follow, kCap, Rules::OverCap::Refuse};
  const Rules cut{Rules::Links::Follow, kCap, Rules::OverCap::Truncate};
  struct Case {
    std::size_t size;
    bool refused;
    bool cut;
  };
  // A file of exactly 1000 bytes is not over the cap; 1001 is the first size that is refused, or
  // cut back to 1000 when cutting is asked for.
  const Case cases[] = {{0, false, false}, {kCap, false, false}, {kCap + 1, true, true}, {10 * kCap, true, true}};
  for (const auto& c : cases) {
    std::string content;
    // Runs through the alphabet over and over, so bytes taken from the wrong place show up in the
    // comparison, which a file of one repeated letter would hide.
    for (std::size_t i = 0; i < c.size; ++i) content.push_back(static_cast<char>('a' + i % 26));
    kb_test::write_file(dir / "f", content);

    auto r = util::read_file(dir / "f", refuse);
    EXPECT_EQ(!r, c.refused) << c.size;
    if (!r) {
      EXPECT_EQ(r.error().kind, Kind::TooLarge) << c.size;
    }

    auto t = util::read_file(dir / "f", cut);
    ASSERT_TRUE(t) << c.size;
    EXPECT_EQ(t->cut, c.cut) << c.size;
    // For a file within the cap substr gives the whole content, so the one line covers both the
    // cut and the uncut cases.
    EXPECT_EQ(t->bytes, content.substr(0, kCap)) << c.size;
  }
}

// The size the file system reports is only a hint: a file that reads longer
// (as in /proc, which reports 0) is still read whole, and still capped.
TEST(FileReader, ReadsPastAStaleSize) {
  kb_test::TempDir dir;
  const std::string content(50'000, 'z');
  kb_test::write_file(dir / "f", content);
  auto ops = util::default_fs_ops();
  ops.fstat = [](int fd, struct stat* st) {
    const int r = util::default_fs_ops().fstat(fd, st);
    // Only the size is falsified. The rest of the real answer is kept, because the reader also
    // needs it to tell whether it opened the file it looked at.
    st->st_size = 0;
    return r;
  };
  util::ScopedFsOpsForTesting seam(ops);
  auto whole = util::read_file(dir / "f", kFollow);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->bytes, content);
  // The reported size of 0 is under the cap of 20,000, so only counting the bytes as they are read
  // can show that the file, at 50,000, is too large.
  auto capped = util::read_file(dir / "f", {Rules::Links::Follow, 20'000, Rules::OverCap::Refuse});
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().kind, Kind::TooLarge);
}

TEST(FileReader, AFailedReadIsAnIoErrorWithItsText) {
  kb_test::TempDir dir;
  kb_test::write_file(dir / "f", "content");
  auto ops = util::default_fs_ops();
  ops.read = [](int, void*, unsigned long) -> long {
    errno = EIO;
    return -1;
  };
  util::ScopedFsOpsForTesting seam(ops);
  auto r = util::read_file(dir / "f", kFollow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Io);
  EXPECT_EQ(r.error().error, EIO);
  EXPECT_EQ(r.error().message(), "Input/output error");
}

// Swaps what lies at the path between the reader's look and its open.
struct Swap {
  static inline fs::path path;
  static inline fs::path replacement;  // renamed over `path`; empty: a FIFO made there
  static inline bool link = false;     // a link to `replacement` instead
};

util::FsOps swapping_ops() {
  auto ops = util::default_fs_ops();
  ops.open = [](const char* p, int flags, unsigned mode) {
    // Opens of other paths go straight through. For this one the swap happens first and the real
    // open then meets whatever now lies there, which is just after the reader's look.
    if (Swap::path == p) {
      fs::remove(Swap::path);
      if (Swap::replacement.empty()) {
        ::mkfifo(p, 0600);
      } else if (Swap::link) {
        fs::create_symlink(Swap::replacement, Swap::path);
      } else {
        // This moves the replacement away from its old name, so the test has to write it anew for
        // each case.
        fs::rename(Swap::replacement, Swap::path);
      }
    }
    return util::default_fs_ops().open(p, flags, mode);
  };
  return ops;
}

TEST(FileReader, OnlyTheFileTheLookFoundIsRead) {
  kb_test::TempDir dir;
  struct Case {
    const char* name;
    bool replacement;
    bool link;
    Rules rules;
    Kind kind;
  };
  // A link put in the file's place counts as a replacement when links are followed, since it leads
  // to another file. With links refused, being a link is already reason enough, and the error says
  // so.
  const Case cases[] = {
      {"another regular file", true, false, kFollow, Kind::Replaced},
      {"a link, links followed", true, true, kFollow, Kind::Replaced},
      {"a link, links refused", true, true, kRefuseLinks, Kind::NotRegular},
      {"a FIFO", false, false, kFollow, Kind::Replaced},
  };
  for (const auto& c : cases) {
    const auto path = dir / "f";
    // The case before may have left a link or a FIFO here. Writing without removing it would go
    // through the link into "other", or wait on the FIFO for a reader.
    fs::remove(path);
    kb_test::write_file(path, "looked at");
    kb_test::write_file(dir / "other", "opened instead");
    Swap::path = path;
    Swap::replacement = c.replacement ? dir / "other" : fs::path();
    Swap::link = c.link;
    util::ScopedFsOpsForTesting seam(swapping_ops());
    bool hung = false;
    // The path is also passed as the FIFO to release, since in the last case the swap makes the
    // FIFO at that very place.
    auto r = read_without_hanging(path, c.rules, path, hung);
    EXPECT_FALSE(hung) << c.name;
    ASSERT_FALSE(r) << c.name << ": " << r->bytes;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
  }
}

TEST(FileReader, TheCallersOwnLookStandsForTheReadersOwn) {
  kb_test::TempDir dir;
  kb_test::write_file(dir / "old", "old");
  kb_test::write_file(dir / "new", "new");
  struct stat look {};
  ASSERT_EQ(::stat((dir / "old").c_str(), &look), 0);
  // Both files hold three bytes, so the size cannot give the change away; the reader has to tell
  // them apart by something else in `look`.
  fs::rename(dir / "new", dir / "old");  // replaced after the caller looked
  auto r = util::read_file(dir / "old", kFollow, &look);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Replaced);
  // With a fresh look at the file now there, the same call succeeds, so it was the outdated look
  // that caused the refusal.
  ASSERT_EQ(::stat((dir / "old").c_str(), &look), 0);
  auto again = util::read_file(dir / "old", kFollow, &look);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->bytes, "new");
}

TEST(UniqueFd, ClosesWhatItOwnsOnce) {
  kb_test::TempDir dir;
  kb_test::write_file(dir / "f", "x");
  const int raw = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    util::UniqueFd a(raw);
    util::UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    // F_GETFD fails on a closed descriptor, so this shows that the move did not close it. After
    // the block the same call must fail, once `b` has closed it and the emptied `a` had nothing to
    // close.
    EXPECT_NE(::fcntl(raw, F_GETFD), -1);
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
