#include "support/test_support.hpp"
#include "util/atomic_write.hpp"
#include "util/fs_ops.hpp"
#include "util/rng.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"
#include "util/version.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <thread>
#include <vector>

namespace util = kestrun_broadcaster_core::util;
namespace fs = std::filesystem;
using kb_test::names_in;
using namespace std::chrono_literals;

namespace {

// Makes one system call of atomic_write fail with `error` for the test's life.
class FailingStep {
public:
  enum Step { Open, Write, Fsync, Close, Rename, DirFsync };
  FailingStep(Step step, int error) {
    step_ = step;
    error_ = error;
    dir_fd_ = -1;
    auto ops = util::default_fs_ops();
    ops.open = [](const char* p, int flags, unsigned mode) -> int {
      const bool dir = (flags & O_DIRECTORY) != 0;
      if (!dir && step_ == Open) return errno = error_, -1;
      int fd = util::default_fs_ops().open(p, flags, mode);
      dir_fd_ = dir ? fd : (fd == dir_fd_ ? -1 : dir_fd_);
      return fd;
    };
    ops.write = [](int fd, const void* b, unsigned long n) -> long {
      if (step_ == Write) return errno = error_, -1;
      return util::default_fs_ops().write(fd, b, n);
    };
    ops.fsync = [](int fd) -> int {
      if (fd == dir_fd_ ? step_ == DirFsync : step_ == Fsync) return errno = error_, -1;
      return util::default_fs_ops().fsync(fd);
    };
    ops.close = [](int fd) -> int {
      int r = util::default_fs_ops().close(fd);
      if (step_ == Close && fd != dir_fd_) return errno = error_, -1;
      return r;
    };
    ops.rename = [](const char* a, const char* b) -> int {
      if (step_ == Rename) return errno = error_, -1;
      return util::default_fs_ops().rename(a, b);
    };
    seam_.emplace(ops);
  }

private:
  static inline Step step_;
  static inline int error_;
  static inline int dir_fd_ = -1;
  std::optional<util::ScopedFsOpsForTesting> seam_;
};

}  // namespace

TEST(AtomicWrite, ReplacesTheFileWithMode0600) {
  kb_test::TempDir dir;
  const auto target = dir / "sub" / "state.json";
  const mode_t old = umask(0);
  ASSERT_TRUE(util::atomic_write(target, "one", true));
  umask(old);
  ASSERT_TRUE(util::atomic_write(target, "two", false));
  EXPECT_EQ(kb_test::read_file(target), "two");
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names_in(dir / "sub"), std::vector<std::string>{"state.json"});
}

// Sets the process's umask for the object's life.
class UmaskOverride {
public:
  explicit UmaskOverride(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskOverride() { ::umask(old_); }
  UmaskOverride(const UmaskOverride&) = delete;
  UmaskOverride& operator=(const UmaskOverride&) = delete;

private:
  mode_t old_;
};

// The file is private whatever the umask: a restrictive one must not leave it
// unwritable for its owner, a permissive one must not open it to others.
TEST(AtomicWrite, ModeIs0600UnderAnyUmask) {
  for (const mode_t mask : {mode_t{0277}, mode_t{0}}) {
    kb_test::TempDir dir;
    const auto target = dir / "secrets.json";
    for (const char* content : {"created", "replaced"}) {
      {
        UmaskOverride umask_for_the_write(mask);
        ASSERT_TRUE(util::atomic_write(target, content, false)) << std::oct << mask;
      }
      struct stat st {};
      ASSERT_EQ(::stat(target.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u) << content << " under umask " << std::oct << mask;
    }
  }
}

TEST(AtomicWrite, AFailedStepLeavesTheTargetAndNoTemporaryFile) {
  struct Case {
    FailingStep::Step step;
    int error;
    bool durable;
  };
  const Case cases[] = {{FailingStep::Open, EACCES, true},  {FailingStep::Write, ENOSPC, true},
                        {FailingStep::Fsync, EIO, true},    {FailingStep::Close, EIO, false},
                        {FailingStep::Rename, EXDEV, true}};
  for (const auto& c : cases) {
    kb_test::TempDir dir;
    const auto target = dir / "state.json";
    kb_test::write_file(target, "old");
    util::Result<void, std::error_code> r;
    {
      FailingStep fail(c.step, c.error);
      r = util::atomic_write(target, "new", c.durable);
    }
    ASSERT_FALSE(r) << c.step;
    EXPECT_EQ(r.error().value(), c.error) << c.step;
    EXPECT_EQ(kb_test::read_file(target), "old") << c.step;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"}) << c.step;
  }
}

TEST(AtomicWrite, ATargetThatIsADirectoryFailsCleanly) {
  kb_test::TempDir dir;
  const auto target = dir / "state.json";
  fs::create_directories(target / "inside");
  auto r = util::atomic_write(target, "new", true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(AtomicWrite, StaleTemporaryAndPlantedLinkAreNotFollowed) {
  kb_test::TempDir dir;
  const auto target = dir / "secrets.json";
  const auto victim = dir / "victim";
  kb_test::write_file(victim, "keep me");
  fs::create_symlink(victim, util::atomic_temp_path(target));
  ASSERT_TRUE(util::atomic_write(target, "secret", true));
  EXPECT_EQ(kb_test::read_file(victim), "keep me");
  EXPECT_EQ(kb_test::read_file(target), "secret");
  EXPECT_FALSE(fs::exists(fs::symlink_status(util::atomic_temp_path(target))));
}

TEST(AtomicWrite, TemporaryNameBesideTheTarget) {
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(util::atomic_temp_path("/d/state.json"), fs::path("/d/.state.json." + pid + ".tmp"));
  EXPECT_EQ(util::atomic_temp_path("state.json"), fs::path("./.state.json." + pid + ".tmp"));
  EXPECT_EQ(util::atomic_temp_path("/"), fs::path("/.state." + pid + ".tmp"));
  // A name that is not UTF-8 goes in with U+FFFD for the bad byte.
  EXPECT_EQ(util::atomic_temp_path(std::string("/d/a\xff" "b")), fs::path("/d/.a\xef\xbf\xbd" "b." + pid + ".tmp"));
}

TEST(AtomicWrite, UnsupportedDirectoryFlushWarnsOncePerProcess) {
  kb_test::TempDir dir;
  kb_test::CapturedLog log;
  {
    FailingStep fail(FailingStep::DirFsync, EINVAL);
    EXPECT_TRUE(util::atomic_write(dir / "a.json", "1", true));
    EXPECT_TRUE(util::atomic_write(dir / "b.json", "2", true));
  }
  int warnings = 0;
  for (const auto& l : log.lines()) {
    if (l.message.find("directory fsync unsupported here") == std::string::npos) continue;
    ++warnings;
    EXPECT_EQ(l.level, "warning");
    EXPECT_EQ(l.target, "kestrun_broadcaster_core::util");
    EXPECT_NE(l.message.find("dir=" + dir.path().string()), std::string::npos) << l.message;
  }
  EXPECT_EQ(warnings, 1);
  {
    FailingStep fail(FailingStep::DirFsync, EIO);
    auto r = util::atomic_write(dir / "c.json", "3", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(kb_test::read_file(dir / "c.json"), "3");  // already in place
  }
}

TEST(ParseVersion, Table) {
  struct Case {
    std::string_view text;
    std::optional<util::Version> v;
  };
  const Case cases[] = {
      {"1", util::Version{1, 0, 0}},         {"  v2.3 ", util::Version{2, 3, 0}},
      {"vv1.2.3", util::Version{1, 2, 3}},   {"1.2.3-beta.4", util::Version{1, 2, 3}},
      {"1.2.3+build.7", util::Version{1, 2, 3}}, {"1.2.3.4", util::Version{1, 2, 3}},
      {"1.2.3.x", util::Version{1, 2, 3}},   {"007.08.09", util::Version{7, 8, 9}},
      {"", std::nullopt},     {"v", std::nullopt},    {"1.", std::nullopt},   {"1..2", std::nullopt},
      {"1.2.", std::nullopt}, {".1", std::nullopt},   {"V1.2", std::nullopt}, {"1.x", std::nullopt},
      {"1.2.3a", std::nullopt}, {"99999999999999999999", std::nullopt},
      {"\u00a0v1.2\u3000", util::Version{1, 2, 0}},  // Unicode blanks are trimmed too
      {"18446744073709551615", util::Version{18446744073709551615ULL, 0, 0}},
      // What follows the numbers is not read, whatever it holds, but for a
      // control character anywhere.
      {"1.2.3-rc.1+build-5.x", util::Version{1, 2, 3}},
      {"1.2.3-", util::Version{1, 2, 3}},
      {"2-beta", util::Version{2, 0, 0}},
      {"2.1+1.x", util::Version{2, 1, 0}},
      {"99.0.0+git.0123456789abcdef0123456789abcdef01234567", util::Version{99, 0, 0}},
      {"1.2.3-abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz", util::Version{1, 2, 3}},
      {"1.2.3.4.5.6.7.8.9.10.11.12.13.14.15000", util::Version{1, 2, 3}},
      {"1.2.3.4..x y", util::Version{1, 2, 3}},
      {"9.9.9-a b", util::Version{9, 9, 9}},
      {"9.9.9-\xc3\xa9", util::Version{9, 9, 9}},
      {"1.2.3+\"quoted\"", util::Version{1, 2, 3}},
      {"1.2.3-\x1b[2J", std::nullopt},
      {"9.9.9-\nforged log line", std::nullopt},
      {"9.9.9-a\tb", std::nullopt},
      {"1.2.3.x\x7f", std::nullopt},
      {"1.2.3+a\u0085b", std::nullopt},
      {"1.2.3\n", util::Version{1, 2, 3}},  // a line feed at the end is blank, trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(util::parse_version(c.text), c.v) << c.text;
  // The whole text at most 256 characters, blanks, v's and suffix included.
  EXPECT_EQ(util::parse_version("1.2.3+" + std::string(250, 'a')), (util::Version{1, 2, 3}));
  EXPECT_EQ(util::parse_version("1.2.3+" + std::string(251, 'a')), std::nullopt);
  EXPECT_EQ(util::parse_version(std::string(250, 'v') + "1.2.3 "), (util::Version{1, 2, 3}));
  EXPECT_EQ(util::parse_version(std::string(250, 'v') + "1.2.3  "), std::nullopt);
  std::string accented = "1.2.3+";  // characters are counted, not bytes
  for (int i = 0; i < 250; ++i) accented += "\u00e9";
  EXPECT_EQ(util::parse_version(accented), (util::Version{1, 2, 3}));
  EXPECT_EQ(util::parse_version("9.9.9-" + std::string(900'000, 'a')), std::nullopt);
}

TEST(ShownVersion, OneLineOfAtMost80Characters) {
  EXPECT_EQ(util::shown_version("1.2.3+build.7"), "1.2.3+build.7");
  EXPECT_EQ(util::shown_version("9.9.9-a\u202e" "b\n c"), "9.9.9-ab c");
  const std::string hash(40, 'f');
  EXPECT_EQ(util::shown_version("99.0.0+git." + hash), "99.0.0+git." + hash);
  EXPECT_EQ(util::shown_version("1.2.3+" + std::string(200, 'a')), "1.2.3+" + std::string(74, 'a') + "\u2026(126 more)");
}

TEST(SanitizeLine, Table) {
  struct Case {
    std::string_view text;
    std::size_t max;
    std::string_view out;
  };
  const Case cases[] = {
      {"\ta\nb", 10, "ab"},
      {" \t\r\n \x7f ", util::kNoCap, ""},
      {"abc def", 4, "abc"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 4, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
      {"\xc2\xa0 title \xe3\x80\x80", util::kNoCap, "title"},   // no-break and ideographic spaces
      {"a\xc2\x85" "b", util::kNoCap, "ab"},                     // U+0085 is a control character
      {"bad\xff" "byte", util::kNoCap, "bad\xef\xbf\xbd" "byte"}, // invalid UTF-8 becomes U+FFFD
      // Line and paragraph separators break a line as a line feed does.
      {"a\u2028" "b\u2029" "c", util::kNoCap, "abc"},
      {"\u2028 title \u2029", util::kNoCap, "title"},
      // Directional marks, embeddings, overrides and isolates: each dropped,
      // the letters around them kept in their order.
      {"a\u200e" "b\u200f" "c\u061c" "d", util::kNoCap, "abcd"},
      {"\u202a" "1\u202b" "2\u202c" "3\u202d" "4\u202e" "5", util::kNoCap, "12345"},
      {"\u2066" "x\u2067" "y\u2068" "z\u2069", util::kNoCap, "xyz"},
      // Their neighbours stay: zero-width joiner, narrow no-break space and word joiner inside.
      {"a\u200d" "b\u202f" "c\u2060" "d", util::kNoCap, "a\u200d" "b\u202f" "c\u2060" "d"},
      // Dropped before the cap counts, so they take no room in it.
      {"\u202e\u202e\u202e" "abcdef", 3, "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::sanitize_line(c.text, c.max), c.out) << c.text;
}

TEST(PeerText, CleanedRedactedThenCut) {
  struct Case {
    std::string text;
    std::size_t max;
    std::vector<std::string_view> secrets;
    std::string out;
  };
  const std::string huge = "\x1b[2J\n2026-01-01 [error] forged line " + std::string(900'000, 'x');
  const std::string kept = "[2J2026-01-01 [error] forged line ";
  const std::vector<Case> cases = {
      {"plain", 120, {}, "plain"},
      {huge, 120, {}, kept + std::string(120 - kept.size(), 'x')},
      {"bad token tok-1 here, tok-1 again", 120, {"tok-1"}, "bad token [redacted] here, [redacted] again"},
      // A secret split by a control character is found once the text is cleaned.
      {"echo to\r\nk-1", 120, {"tok-1"}, "echo [redacted]"},
      // A secret past the cut never leaves a prefix behind.
      {std::string(100, 'a') + " tok-0123456789abcdef0123456789", 120, {"tok-0123456789abcdef0123456789"},
       std::string(100, 'a') + " [redacted]"},
      {"password pw-9 and token tok-9", 120, {"pw-9", "", "tok-9"}, "password [redacted] and token [redacted]"},
      // A secret holding a tab, a control character or a line break, echoed
      // as it is: found before cleaning would take those out of the echo.
      {"refused: pa\tss here", 120, {"pa\tss"}, "refused: [redacted] here"},
      {"refused: pa\x01ss\x7f here", 120, {"pa\x01ss\x7f"}, "refused: [redacted] here"},
      {"echo l1\nl2", 120, {"l1\nl2"}, "echo [redacted]"},
      // Such a secret echoed with other control characters of the reply's
      // own: found in the cleaned text by its cleaned form.
      {"echo pa\r\tss\x02 end", 120, {"pa\tss"}, "echo [redacted] end"},
      // A secret behind a right-to-left override or split by a line separator.
      {"token \u202etok-7 seen", 120, {"tok-7"}, "token [redacted] seen"},
      {"token tok\u2028-7 seen", 120, {"tok-7"}, "token [redacted] seen"},
  };
  for (const auto& c : cases) {
    std::string got;
    switch (c.secrets.size()) {
      case 0: got = util::clean_peer_text(c.text, c.max); break;
      case 1: got = util::clean_peer_text(c.text, c.max, {c.secrets[0]}); break;
      default: got = util::clean_peer_text(c.text, c.max, {c.secrets[0], c.secrets[1], c.secrets[2]}); break;
    }
    EXPECT_EQ(got, c.out) << c.text.substr(0, 60);
    EXPECT_LE(util::utf8_length(got), c.max);
  }
}

TEST(HeaderSafe, RefusesEveryControlCharacterButTab) {
  EXPECT_TRUE(util::is_header_safe("Bearer abc.DEF-123_~+/="));
  EXPECT_TRUE(util::is_header_safe("a\tb"));
  EXPECT_TRUE(util::is_header_safe("caf\xc3\xa9"));
  EXPECT_TRUE(util::is_header_safe(""));
  for (int c = 0; c < 0x20; ++c) {
    if (c == '\t') continue;
    // Built in place: g++ 12 at -O2 takes the copy of a temporary sum for an
    // overflow of the short string.
    std::string value = "v2";
    value += static_cast<char>(c);
    value += "X-Injected: yes";
    EXPECT_FALSE(util::is_header_safe(value)) << c;
  }
  EXPECT_FALSE(util::is_header_safe("a\x7f"));
  EXPECT_FALSE(util::is_header_safe(std::string_view("a\0b", 3)));
}

TEST(ControlCharacter, FindsC0DelAndC1ButNotTheLettersAroundThem) {
  EXPECT_FALSE(util::has_control_character("caf\xc3\xa9 \xc2\xa0\xe2\x80\xa6"));
  EXPECT_FALSE(util::has_control_character(""));
  for (int c = 0; c < 0x20; ++c) EXPECT_TRUE(util::has_control_character(std::string("a") + static_cast<char>(c))) << c;
  EXPECT_TRUE(util::has_control_character("a\x7f"));
  EXPECT_TRUE(util::has_control_character("a\xc2\x80"));
  EXPECT_TRUE(util::has_control_character("a\xc2\x9f"));
  // A lone lead byte at the end is no control character.
  EXPECT_FALSE(util::has_control_character("a\xc2"));
}

TEST(CutForLog, KeepsTheFirstCharactersAndCountsTheRest) {
  EXPECT_EQ(util::cut_for_log("short"), "short");
  EXPECT_EQ(util::cut_for_log(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(util::cut_for_log(std::string(4'000'000, 'a')), std::string(200, 'a') + "\xE2\x80\xA6(3999800 more)");
  std::string wide;
  for (int i = 0; i < 5; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(util::cut_for_log(wide, 3), "\xc3\xa9\xc3\xa9\xc3\xa9\xE2\x80\xA6(2 more)");
  EXPECT_TRUE(util::longer_than(wide, 4));
  EXPECT_FALSE(util::longer_than(wide, 5));
}

TEST(FirstChars, CountsCodePointsAndNeverSplitsASequence) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"abc", 0, ""},
      {"abc", 2, "ab"},
      {"abc", 9, "abc"},
      // Two-, three- and four-byte characters count one each.
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5x", 3, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5"},
      {"\xc3\xa9\xe2\x82\xac", 1, "\xc3\xa9"},
      // A stray continuation byte and a cut-off sequence count one each.
      {"\x80\x80" "a", 2, "\x80\x80"},
      {"a\xe2\x82" "b", 2, "a\xe2\x82"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "max=" << c.max << " text=" << c.text);
    EXPECT_EQ(util::first_chars(c.text, c.max), c.out);
  }
}

TEST(CleanCapped, SaysWhetherTheCapCut) {
  auto a = util::clean_capped("  Main\x1b channel  ", 200);
  EXPECT_EQ(a.text, "Main channel");
  EXPECT_FALSE(a.cut);
  auto b = util::clean_capped(std::string(500, 'n'), 200);
  EXPECT_EQ(b.text, std::string(200, 'n'));
  EXPECT_TRUE(b.cut);
}

TEST(JoinTimeout, JoinsAQuickThreadAndGivesUpOnAStuckOne) {
  // A short body that is still running when the join begins, most times.
  auto quick = util::spawn("quick", [] { std::this_thread::sleep_for(1ms); });  // pacing
  ASSERT_TRUE(quick);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(util::join_timeout(std::move(*quick), 60s));
  // A join that waited out its limit instead of the thread would take 60 s.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);

  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto stuck = util::spawn("stuck", [stop, ran] {
    while (!stop->load()) {
      ran->store(true);
      std::this_thread::sleep_for(1ms);  // poll interval
    }
  });
  ASSERT_TRUE(stuck);
  t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(util::join_timeout(std::move(*stuck), 100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  // That the call came back at all shows it gave up: the thread runs until told.
  ran->store(false);
  EXPECT_TRUE(kb_test::eventually([&] { return ran->load(); })) << "still running, detached";
  stop->store(true);
  EXPECT_TRUE(util::wait_given_up(60s)) << "the thread given up ends once stopped";
}

// A thread given up stays counted until its body has finished and dropped
// what it captured, so a test can wait for it before freeing what it uses.
TEST(JoinTimeout, CountsGivenUpThreadsUntilTheirBodyAndCapturesAreGone) {
  ASSERT_TRUE(util::wait_given_up(5s));
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto token = std::make_shared<int>(7);
  auto stuck = util::spawn("given-up", [release, token] {
    while (!release->load()) std::this_thread::sleep_for(1ms);  // poll interval
    // Keeps the body running after the release, so that the wait below has
    // something to wait for; what it proves holds however long this takes.
    std::this_thread::sleep_for(30ms);  // pacing (see above)
  });
  ASSERT_TRUE(stuck);
  EXPECT_FALSE(util::join_timeout(std::move(*stuck), 20ms));
  EXPECT_EQ(util::given_up_running(), 1u);
  EXPECT_FALSE(util::wait_given_up(50ms));
  release->store(true);
  EXPECT_TRUE(util::wait_given_up(60s));  // a give-up: it ends as soon as the thread has
  EXPECT_EQ(util::given_up_running(), 0u);
  EXPECT_EQ(token.use_count(), 1);  // the body's copy is gone already
  // A thread joined in time is never counted.
  auto quick = util::spawn("quick", [] {});
  ASSERT_TRUE(quick);
  EXPECT_TRUE(util::join_timeout(std::move(*quick), 2s));
  EXPECT_EQ(util::given_up_running(), 0u);
}

// A thread given up may give up another one just before it ends (the joiner
// of stopped outputs does): waiting covers that one too.
TEST(JoinTimeout, WaitingCoversThreadsGivenUpByAThreadWaitedFor) {
  ASSERT_TRUE(util::wait_given_up(5s));
  auto inner_done = std::make_shared<std::atomic<bool>>(false);
  auto outer_given_up = std::make_shared<std::atomic<bool>>(false);
  auto outer = util::spawn("gives-up", [inner_done, outer_given_up] {
    while (!outer_given_up->load()) std::this_thread::sleep_for(1ms);  // poll interval
    auto inner = util::spawn("given-up-late", [inner_done] {
      // Outlives the outer thread, most times; inner_done below proves the
      // wait covered it however the two ended.
      std::this_thread::sleep_for(300ms);  // pacing (see above)
      inner_done->store(true);
    });
    if (inner) (void)util::join_timeout(std::move(*inner), 0ms);
  });
  ASSERT_TRUE(outer);
  EXPECT_FALSE(util::join_timeout(std::move(*outer), 0ms));
  outer_given_up->store(true);
  EXPECT_TRUE(util::wait_given_up(60s));
  EXPECT_TRUE(inner_done->load());
}

// A thread nobody joins (the cloud link's) is counted from the start until it ends.
TEST(JoinTimeout, AThreadLetGoIsCountedUntilItEnds) {
  ASSERT_TRUE(util::wait_given_up(5s));
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto runner = util::spawn("let-go", [release] {
    while (!release->load()) std::this_thread::sleep_for(1ms);  // poll interval
  });
  ASSERT_TRUE(runner);
  util::give_up(std::move(*runner));
  EXPECT_EQ(util::given_up_running(), 1u);
  EXPECT_FALSE(util::wait_given_up(30ms));
  release->store(true);
  EXPECT_TRUE(util::wait_given_up(60s));  // a give-up: it ends as soon as the thread has
}

TEST(JoinFor, KeepsALateThreadToWaitForAgain) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto late = util::spawn("late", [release] {
    while (!release->load()) std::this_thread::sleep_for(1ms);  // poll interval
  });
  ASSERT_TRUE(late);
  EXPECT_FALSE(late->join_for(50ms));
  EXPECT_TRUE(late->valid());  // still ours to wait for
  EXPECT_FALSE(late->finished());
  release->store(true);
  EXPECT_TRUE(late->join_for(60s));  // a give-up, as above
  EXPECT_FALSE(late->valid());
}

TEST(Rng, NeverSeedsZeroAndSpreadsDraws) {
  util::Rng zero(0);
  EXPECT_NE(zero.next_u64(), 0u);
  util::Rng a, b;
  EXPECT_NE(a.next_u64(), b.next_u64());
  for (int i = 0; i < 1000; ++i) {
    const double d = a.next_f64();
    ASSERT_GE(d, 0.0);
    ASSERT_LT(d, 1.0);
  }
}

TEST(Utf8Lossy, EachInvalidSequenceBecomesOneReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r},                       // truncated sequence: one replacement
      {"\xE2\x82" "x", r + "x"},
      {"\xED\xA0\x80", r + r + r},           // surrogate: each byte on its own
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", r + r},                   // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::to_utf8_lossy(c.in), c.want) << c.in;
    // Valid exactly when nothing had to be replaced.
    EXPECT_EQ(util::is_valid_utf8(c.in), c.in == c.want) << c.in;
  }
}

TEST(Utf8Step, TellsACutSequenceFromAnInvalidOne) {
  struct Case {
    std::string text;
    char32_t cp;
    std::size_t len;
    bool valid, incomplete;
  };
  const Case cases[] = {
      {"a", U'a', 1, true, false},
      {"\xC3\xA9", 0xE9, 2, true, false},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true, false},
      {"\xF0\x9F\x98", 0xFFFD, 3, false, true},
      {"\xE2", 0xFFFD, 1, false, true},
      {"\xE0\x80", 0xFFFD, 1, false, false},  // overlong from the second byte on
      {"\xE2\x82x", 0xFFFD, 2, false, false},
      {"\xFF", 0xFFFD, 1, false, false},
  };
  for (const auto& c : cases) {
    const auto step = util::decode_utf8_at(c.text, 0);
    EXPECT_EQ(step.cp, c.cp) << c.text;
    EXPECT_EQ(step.len, c.len) << c.text;
    EXPECT_EQ(step.valid, c.valid) << c.text;
    EXPECT_EQ(step.incomplete, c.incomplete) << c.text;
  }
}

TEST(TrimUnicodeSpace, KeepsEveryByteBetweenTheEnds) {
  EXPECT_EQ(util::trim_unicode_space("\xE3\x80\x80 a\xFF b\t\xC2\xA0"), "a\xFF b");
  EXPECT_EQ(util::trim_unicode_space("\xFF "), "\xFF");
  EXPECT_EQ(util::trim_unicode_space(" \xC2"), "\xC2");
  EXPECT_EQ(util::trim_unicode_space(" \n\xE2\x80\xA8"), "");
  EXPECT_EQ(util::trim_unicode(" a\xFF "), "a\xEF\xBF\xBD");
}

TEST(AsciiCase, OnlyAsciiLettersFold) {
  EXPECT_TRUE(util::ascii_iequals("MP3", "mp3"));
  EXPECT_TRUE(util::ascii_iequals("TrUe", "true"));
  EXPECT_FALSE(util::ascii_iequals("mp3 ", "mp3"));
  EXPECT_FALSE(util::ascii_iequals("\xC3\x89", "\xC3\xA9"));  // É and é: not ASCII
  EXPECT_FALSE(util::ascii_iequals("[", "{"));  // '[' is 'A'-'a' below '{'
  EXPECT_EQ(util::ascii_lower("GNU/Linux \xC3\x89"), "gnu/linux \xC3\x89");
}
