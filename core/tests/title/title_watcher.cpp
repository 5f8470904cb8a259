// The now-playing watcher: the two-poll stamp rule, disappearing files, and
// files that are not plain files or are very large.

#include "title/watcher.hpp"

#include "support/fs_seam.hpp"
#include "support/test_support.hpp"
#include "util/fs_ops.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

namespace title = kestrun_broadcaster_core::title;
namespace util = kestrun_broadcaster_core::util;
namespace fs = std::filesystem;
using kb_test::write_at;
using kb_test::TempDir;

constexpr std::int64_t T0 = 1'700'000'000;

std::size_t warnings_with(const kb_test::CapturedLog& log, std::string_view text) {
  std::size_t n = 0;
  for (const auto& l : log.lines()) {
    if (l.level == "warning" && l.message.find(text) != std::string::npos) ++n;
  }
  return n;
}

TEST(TitleWatcher, ReadsAChangeOnlyWhenTwoPollsSeeTheSameStamp) {
  TempDir tmp;
  const auto path = tmp / "np.txt";
  write_at(path, "First\nsecond line", T0);
  title::NowPlayingWatcher w(path);
  EXPECT_FALSE(w.poll());  // stamp pending
  EXPECT_FALSE(w.title().has_value());
  EXPECT_TRUE(w.poll());  // same stamp again: read
  EXPECT_EQ(w.title(), "First");
  EXPECT_FALSE(w.poll());  // nothing new

  write_at(path, "Second", T0 + 1);
  EXPECT_FALSE(w.poll());
  EXPECT_EQ(w.title(), "First");
  EXPECT_TRUE(w.poll());
  EXPECT_EQ(w.title(), "Second");
}

TEST(TitleWatcher, TwoWritesBetweenPollsMakeOneChange) {
  TempDir tmp;
  const auto path = tmp / "np.txt";
  write_at(path, "A", T0);
  title::NowPlayingWatcher w(path);
  ASSERT_FALSE(w.poll());
  ASSERT_TRUE(w.poll());

  write_at(path, "B", T0 + 1);
  EXPECT_FALSE(w.poll());
  write_at(path, "Cee", T0 + 2);  // written again before the next poll
  int changes = 0;
  for (int i = 0; i < 4; ++i) changes += w.poll() ? 1 : 0;
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(w.title(), "Cee");
}

TEST(TitleWatcher, AFileThatKeepsChangingIsNotRead) {
  TempDir tmp;
  const auto path = tmp / "np.txt";
  title::NowPlayingWatcher w(path);
  for (int i = 0; i < 6; ++i) {
    write_at(path, "t" + std::to_string(i), T0 + i);
    EXPECT_FALSE(w.poll());
  }
  EXPECT_FALSE(w.title().has_value());
  EXPECT_TRUE(w.poll());
  EXPECT_EQ(w.title(), "t5");
}

TEST(TitleWatcher, StampIsTimeAndSize) {
  TempDir tmp;
  const auto path = tmp / "np.txt";
  write_at(path, "aaa", T0, 100);
  title::NowPlayingWatcher w(path);
  w.poll();
  ASSERT_TRUE(w.poll());
  // Same size and time: not noticed.
  write_at(path, "bbb", T0, 100);
  EXPECT_FALSE(w.poll());
  EXPECT_FALSE(w.poll());
  EXPECT_EQ(w.title(), "aaa");
  // Only the nanoseconds differ: noticed.
  write_at(path, "ccc", T0, 101);
  EXPECT_FALSE(w.poll());
  EXPECT_TRUE(w.poll());
  EXPECT_EQ(w.title(), "ccc");
  // Only the size differs: noticed.
  write_at(path, "dddd", T0, 101);
  EXPECT_FALSE(w.poll());
  EXPECT_TRUE(w.poll());
  EXPECT_EQ(w.title(), "dddd");
}

TEST(TitleWatcher, NewContentWithTheSameTitleIsNoChange) {
  TempDir tmp;
  const auto path = tmp / "np.txt";
  write_at(path, "Same\nold", T0);
  title::NowPlayingWatcher w(path);
  w.poll();
  ASSERT_TRUE(w.poll());
  write_at(path, "  Same  \nnew tail", T0 + 1);
  EXPECT_FALSE(w.poll());
  EXPECT_FALSE(w.poll());
  EXPECT_EQ(w.title(), "Same");
}

TEST(TitleWatcher, DisappearingFileWarnsOncePerDisappearance) {
  TempDir tmp;
  const auto path = tmp / "np.txt";
  kb_test::CapturedLog log;
  title::NowPlayingWatcher w(path);
  EXPECT_FALSE(w.poll());  // missing from the start: no title to lose
  EXPECT_FALSE(w.poll());
  EXPECT_EQ(warnings_with(log, "now-playing file unavailable: No such file or directory path=" + path.string()), 1u);

  write_at(path, "Back", T0);
  EXPECT_FALSE(w.poll());
  EXPECT_TRUE(w.poll());
  EXPECT_EQ(w.title(), "Back");

  fs::remove(path);
  EXPECT_TRUE(w.poll());  // the title went away
  EXPECT_FALSE(w.title().has_value());
  EXPECT_FALSE(w.poll());
  EXPECT_EQ(warnings_with(log, "now-playing file unavailable"), 2u);

  // Recreated with the very same stamp: both stamps were forgotten, so it is
  // read again.
  write_at(path, "Back", T0);
  EXPECT_FALSE(w.poll());
  EXPECT_TRUE(w.poll());
  EXPECT_EQ(w.title(), "Back");
}

std::string utf16_with_mark(std::u16string_view text, bool big_endian) {
  std::string out;
  for (char16_t u : std::u16string(1, 0xFEFF) + std::u16string(text)) {
    const char hi = static_cast<char>(u >> 8);
    const char lo = static_cast<char>(u & 0xFF);
    out.push_back(big_endian ? hi : lo);
    out.push_back(big_endian ? lo : hi);
  }
  return out;
}

TEST(TitleWatcher, UnicodeFilesGiveTheSameTitleAsUtf8) {
  TempDir tmp;
  const std::string want = "Caf\xc3\xa9 \xe2\x80\x94 Song";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"utf8", want + "\r\nnext"},
      {"utf8-bom", "\xef\xbb\xbf" + want + "\r\nnext"},
      {"utf16le", utf16_with_mark(u"Caf\u00e9 \u2014 Song\r\nnext", false)},
      {"utf16be", utf16_with_mark(u"Caf\u00e9 \u2014 Song\nnext", true)},
      {"cp1252", "Caf\xe9 \x97 Song\nnext"},
  };
  for (const auto& [name, content] : files) {
    const auto path = tmp / name;
    write_at(path, content, T0);
    title::NowPlayingWatcher w(path);
    w.poll();
    EXPECT_TRUE(w.poll()) << name;
    EXPECT_EQ(w.title(), want) << name;
  }
}

TEST(TitleWatcher, OnlyTheFirstMebibyteIsReadAndACutCharacterIsHarmless) {
  TempDir tmp;
  const auto path = tmp / "big.txt";
  // A UTF-8 file of 3 MiB whose two-byte characters straddle the 1 MiB mark.
  std::string content = "Caf\xc3\xa9\n";
  while (content.size() < title::kNowPlayingMaxBytes - 1) content += "x";
  while (content.size() < 3 * title::kNowPlayingMaxBytes) content += "\xc3\xa9";
  write_at(path, content, T0);
  title::NowPlayingWatcher w(path);
  w.poll();
  EXPECT_TRUE(w.poll());
  EXPECT_EQ(w.title(), "Caf\xc3\xa9");
}

TEST(TitleWatcher, NonRegularFilesGiveNoTitleAndNeverBlock) {
  TempDir tmp;
  const auto fifo = tmp / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto to_zero = tmp / "zero";
  fs::create_symlink("/dev/zero", to_zero);
  fs::create_directories(tmp / "dir");

  // A regular file first, so that a title exists to be cleared.
  const auto path = tmp / "np";
  write_at(path, "Before", T0);
  title::NowPlayingWatcher w(path);
  w.poll();
  ASSERT_TRUE(w.poll());

  bool first = true;
  for (const auto& target : {fifo, to_zero, tmp / "dir"}) {
    fs::remove(path);
    fs::create_symlink(target, path);
    kb_test::CapturedLog log;
    bool changed = false;
    const bool in_time = kb_test::finishes_within(
        [&] {
          for (int i = 0; i < 3; ++i) changed |= w.poll();
        },
        std::chrono::seconds(5), [&] { kb_test::release_fifo_reader(fifo); });
    EXPECT_TRUE(in_time) << target;
    EXPECT_FALSE(w.title().has_value()) << target;
    EXPECT_TRUE(log.lines().empty()) << log.all_text();
    EXPECT_EQ(changed, first) << target;  // only the first one had a title to lose
    first = false;
  }
}

// Only the first mebibyte is ever read: a title that ends right at the mark is
// seen, one that starts there is not.
TEST(TitleWatcher, ATitleBeyondTheFirstMebibyteIsNotSeen) {
  TempDir tmp;
  const std::string title = "Late title";
  struct Case {
    std::size_t title_at;
    std::optional<std::string> want;
  };
  const Case cases[] = {{title::kNowPlayingMaxBytes - title.size(), title}, {title::kNowPlayingMaxBytes, std::nullopt}};
  for (const auto& c : cases) {
    const auto path = tmp / "np.txt";
    write_at(path, std::string(c.title_at, '\n') + title + "\nmore\n", T0);
    title::NowPlayingWatcher w(path);
    w.poll();
    w.poll();
    EXPECT_EQ(w.title(), c.want) << "title at byte " << c.title_at;
  }
}

// A FIFO that holds a title (its writer still there) and a device in place
// of the file: neither is opened, so nothing blocks and no title appears.
TEST(TitleWatcher, AFifoOrADeviceInPlaceIsNeverOpened) {
  TempDir tmp;
  const auto fifo = tmp / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& target : {fifo, fs::path("/dev/zero")}) {
    // Opened for reading and writing, the FIFO has a writer and holds a line.
    int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, "Fifo title\n", 11), 11);
    const auto path = tmp / "np";
    fs::remove(path);
    fs::create_symlink(target, path);
    title::NowPlayingWatcher w(path);
    kb_test::OpenCounter counter(path);
    const bool in_time = kb_test::finishes_within(
        [&] {
          for (int i = 0; i < 3; ++i) w.poll();
        },
        std::chrono::seconds(10),
        [&] {
          if (writer >= 0) ::close(writer);
          writer = -1;
        });
    if (writer >= 0) ::close(writer);
    EXPECT_TRUE(in_time) << target;
    EXPECT_EQ(counter.opens(), 0) << target;
    EXPECT_FALSE(w.title().has_value()) << target << ": " << *w.title();
  }
}

// A writer that renames a new file into place between the watcher's look and
// its open: the old title stays until the new file has had its two polls.
TEST(TitleWatcher, AFileReplacedWhileBeingOpenedIsReadOnItsOwnTurn) {
  TempDir tmp;
  static fs::path path;
  static fs::path next;
  path = tmp / "np.txt";
  next = tmp / "next.txt";
  write_at(path, "Old", T0);
  title::NowPlayingWatcher w(path);
  w.poll();
  ASSERT_TRUE(w.poll());
  write_at(path, "Old changed", T0 + 1);
  write_at(next, "New", T0 + 2);
  ASSERT_FALSE(w.poll());
  {
    auto ops = util::default_fs_ops();
    ops.open = [](const char* p, int flags, unsigned mode) {
      if (path == p && fs::exists(next)) fs::rename(next, path);
      return util::default_fs_ops().open(p, flags, mode);
    };
    util::ScopedFsOpsForTesting seam(ops);
    EXPECT_FALSE(w.poll());
  }
  EXPECT_EQ(w.title(), "Old");
  EXPECT_FALSE(w.poll());
  EXPECT_TRUE(w.poll());
  EXPECT_EQ(w.title(), "New");
}

}  // namespace
