// Request files in "control": which are taken, in what order, how they are
// read and removed, and how results are written.

#include "control/control.hpp"
#include "support/test_support.hpp"
#include "util/fs_ops.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace {

namespace control = kestrun_broadcaster_core::control;
namespace api = kestrun_broadcaster_core::api;
namespace fs = std::filesystem;
using control::ControlCommand;
using control::ControlRequest;
using kb_test::names_in;
using kb_test::TempDir;

// Exercises both halves of the file exchange in "control": take_requests with parse_request on the
// way in, write_result with result_id_allowed on the way out. Each test builds its own temporary
// data directory, puts real files, FIFOs, links or directories into it, and checks what came back,
// which names are left and what was logged. Where a system call has to fail or be observed, a
// changed copy of the file operations is installed for one scope. The tests share no state except
// g_trace, which a single test sets and clears again.
ControlRequest req(std::string id, ControlCommand c) { return {std::move(id), std::move(c)}; }

// The id is pasted in without JSON escaping, so it must hold no quote, backslash or control
// character. For example, "first" gives {"id":"first","command":"logout"}.
std::string logout_json(std::string_view id) {
  return R"({"id":")" + std::string(id) + R"(","command":"logout"})";
}

TEST(ControlRequests, NoControlDirectoryMeansNoRequestsAndNothingCreated) {
  TempDir tmp;
  EXPECT_TRUE(control::take_requests(tmp.path()).empty());
  // Polling must leave the data directory as it was: a pass that created "control" would make the
  // folder appear merely because somebody looked for requests.
  EXPECT_FALSE(fs::exists(tmp / "control"));
}

TEST(ControlRequests, TakenOldestFirstThenByNameAndRemoved) {
  TempDir tmp;
  const auto dir = tmp / "control";
  fs::create_directories(dir);
  kb_test::write_at(dir / "c.req.json", logout_json("third"), 1'700'000'300);
  // The last argument is the nanosecond part. Together the five files tell the sort keys apart:
  // sorting by name alone would give a, b, c, y, z, and creation order c, z, b, a, y, while the
  // expected order is y (…100 s + 0 ns), z (…100 s + 5 ns), a and b (both …200 s, so by name),
  // then c (…300 s).
  kb_test::write_at(dir / "z.req.json", logout_json("first"), 1'700'000'100, 5);
  kb_test::write_at(dir / "b.req.json", logout_json("second-b"), 1'700'000'200);
  kb_test::write_at(dir / "a.req.json", logout_json("second-a"), 1'700'000'200);
  // Nanoseconds count: this one is older than "z" by 5 ns.
  kb_test::write_at(dir / "y.req.json", logout_json("zeroth"), 1'700'000'100, 0);

  const auto got = control::take_requests(tmp.path());
  std::vector<std::string> ids;
  for (const auto& r : got) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"zeroth", "first", "second-a", "second-b", "third"}));
  EXPECT_TRUE(names_in(dir).empty());
  // A second pass finds nothing because taking a request also unlinks its file. If the file
  // stayed, the same command would run again on each pass.
  EXPECT_TRUE(control::take_requests(tmp.path()).empty());
}

TEST(ControlRequests, OnlyNamesEndingInTheExactSuffixAreTouched) {
  TempDir tmp;
  const auto dir = tmp / "control";
  fs::create_directories(dir);
  // The suffix may be the whole name: nothing has to stand before ".req.json".
  kb_test::write_file(dir / ".req.json", logout_json("bare-suffix"));
  kb_test::write_file(dir / "a.REQ.JSON", logout_json("upper"));
  kb_test::write_file(dir / "a.req.json.tmp", logout_json("temporary"));
  kb_test::write_file(dir / "a.req.jso", logout_json("short"));
  kb_test::write_file(dir / "old.res.json", R"({"ok":true,"error":null})");
  // The byte 0xff cannot occur in UTF-8, so this name ends in the right suffix and is still passed
  // over. It stays in the directory, as the list of names below shows.
  kb_test::write_file(dir / "\xff.req.json", logout_json("not-utf8"));

  const auto got = control::take_requests(tmp.path());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, "bare-suffix");
  // The expected names stand in byte order: "R" (0x52) sorts before "r" (0x72), and 0xff comes
  // last because std::string compares its characters as unsigned.
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"a.REQ.JSON", "a.req.jso", "a.req.json.tmp", "old.res.json",
                                                     "\xff.req.json"}));
}

TEST(ControlRequests, InvalidFilesAreRemovedWithoutAnswerOrLog) {
  TempDir tmp;
  const auto dir = tmp / "control";
  fs::create_directories(dir);
  kb_test::write_at(dir / "1.req.json", "not json", 1'700'000'001);
  // This one is well-formed JSON but no request, since set_channel needs a slug and the bare
  // string form carries none. With the text that is not JSON and the empty file, it surrounds the
  // valid request 3, so a bad file on either side must not end the pass.
  kb_test::write_at(dir / "2.req.json", R"({"id":"x","command":"set_channel"})", 1'700'000'002);
  kb_test::write_at(dir / "3.req.json", R"({"id":"ok","command":"local_stop"})", 1'700'000'003);
  kb_test::write_at(dir / "4.req.json", "", 1'700'000'004);
  kb_test::CapturedLog log;
  const auto got = control::take_requests(tmp.path());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], req("ok", control::LocalStop{}));
  EXPECT_TRUE(names_in(dir).empty());
  EXPECT_TRUE(log.lines().empty()) << log.all_text();
}

TEST(ControlRequests, FifoIsRemovedUnreadWithoutHanging) {
  TempDir tmp;
  const auto dir = tmp / "control";
  fs::create_directories(dir);
  // Opening a FIFO for reading in blocking mode waits until somebody opens it for writing, which
  // here nobody does. The reader therefore has to recognise the file type without such an open.
  ASSERT_EQ(::mkfifo((dir / "f.req.json").c_str(), 0600), 0);
  kb_test::write_at(dir / "g.req.json", logout_json("after-fifo"), 1'700'000'000);
  kb_test::CapturedLog log;

  std::vector<ControlRequest> got;
  // The pass runs under a time limit so that a blocked open shows as a failed test and not as a
  // hung test program. The last callback is there to let go of a reader stuck on the FIFO.
  const bool in_time = kb_test::finishes_within([&] { got = control::take_requests(tmp.path()); },
                                                 std::chrono::seconds(5),
                                                 [&] { kb_test::release_fifo_reader(dir / "f.req.json"); });
  ASSERT_TRUE(in_time) << "take_requests blocked on a FIFO";
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, "after-fifo");
  EXPECT_TRUE(names_in(dir).empty());
  EXPECT_TRUE(log.contains("control request removed unread: a fifo path=" + (dir / "f.req.json").string(), "warning"))
      << log.all_text();
}

// The warning tells of a removal, so it comes only with one: on a read-only
// directory every pass would claim it again.
TEST(ControlRequests, RemovedUnreadIsLoggedOnlyWhenTheRemovalSucceeded) {
  TempDir tmp;
  const auto dir = tmp / "control";
  fs::create_directories(dir);
  ASSERT_EQ(::mkfifo((dir / "f.req.json").c_str(), 0600), 0);
  kb_test::CapturedLog log;
  {
    // Starts from the real operations and replaces just unlink, so listing the directory and
    // looking at the file still work and the pass gets as far as the removal. The fake fails as
    // the system call does, with -1 and errno set.
    auto ops = kestrun_broadcaster_core::util::default_fs_ops();
    ops.unlink = [](const char*) {
      errno = EROFS;
      return -1;
    };
    kestrun_broadcaster_core::util::ScopedFsOpsForTesting read_only(ops);
    // Two passes, because the FIFO survives the first one and is met again. A warning written
    // before the result of unlink is known would show up twice here.
    for (int pass = 0; pass < 2; ++pass) EXPECT_TRUE(control::take_requests(tmp.path()).empty());
  }
  EXPECT_TRUE(log.lines().empty()) << "a removal that failed was logged: " << log.all_text();
  // symlink_status looks at the entry without opening it, so this check cannot block on the FIFO.
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir / "f.req.json")));

  // The scope above has ended and the real unlink is back. The same FIFO now goes, and the log
  // gets its first and single line.
  EXPECT_TRUE(control::take_requests(tmp.path()).empty());
  EXPECT_TRUE(names_in(dir).empty());
  ASSERT_EQ(log.lines().size(), 1u) << log.all_text();
  EXPECT_EQ(log.lines()[0].message, "control request removed unread: a fifo path=" + (dir / "f.req.json").string());
}

// A name is the sender's to choose; it cannot start a log line of its own.
TEST(ControlRequests, ANameWithALineFeedStaysOnOneLogLine) {
  TempDir tmp;
  const auto dir = tmp / "control";
  fs::create_directories(dir);
  // The name ends in ".req.json" and is therefore handled as a request, while the text after its
  // line feed has the shape of a complete log line with time, level and module.
  const std::string name = "x\n2026-01-01T00:00:00.000000Z error kestrun_broadcaster_core::core: forged.req.json";
  ASSERT_EQ(::mkfifo((dir / name).c_str(), 0600), 0);
  kb_test::CapturedLog log;
  EXPECT_TRUE(control::take_requests(tmp.path()).empty());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u) << log.all_text();
  // The path is expected in quotes, with the line feed written as a backslash and an "n". The
  // plain paths in the tests above are logged without quotes.
  EXPECT_EQ(lines[0].message, "control request removed unread: a fifo path=\"" + dir.string() +
                                  "/x\\n2026-01-01T00:00:00.000000Z error kestrun_broadcaster_core::core: "
                                  "forged.req.json\"");
}

TEST(ControlRequests, LinksAreRemovedUnreadAndTheirTargetsKept) {
  TempDir tmp;
  const auto dir = tmp / "control";
  fs::create_directories(dir);
  // A valid request outside the directory, and an endless device.
  kb_test::write_file(tmp / "elsewhere.json", logout_json("through-link"));
  fs::create_symlink(tmp / "elsewhere.json", dir / "l.req.json");
  // Reading /dev/zero does not reach an end of file, so a reader that followed the link and waited
  // for the end would run on. The time limit below turns that into a failure.
  fs::create_symlink("/dev/zero", dir / "z.req.json");
  kb_test::CapturedLog log;

  std::vector<ControlRequest> got;
  ASSERT_TRUE(kb_test::finishes_within([&] { got = control::take_requests(tmp.path()); }, std::chrono::seconds(5),
                                        [] {}));
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(names_in(dir).empty());
  // Removal must act on the link itself. The target keeps both its place and its content.
  EXPECT_EQ(kb_test::read_file(tmp / "elsewhere.json"), logout_json("through-link"));
  EXPECT_TRUE(log.contains("removed unread: a symbolic link path=" + (dir / "l.req.json").string(), "warning"));
  EXPECT_TRUE(log.contains("removed unread: a symbolic link path=" + (dir / "z.req.json").string(), "warning"));
  EXPECT_FALSE(fs::exists(tmp / "control" / "through-link.res.json"));
}

// A directory cannot be read nor unlinked: it stays, and pass after pass it
// neither logs nor holds up the requests around it.
TEST(ControlRequests, DirectoryNamedLikeARequestIsLeftAloneSilently) {
  TempDir tmp;
  const auto dir = tmp / "control";
  fs::create_directories(dir / "empty.req.json");
  // One directory is empty and one is not, because a general remove call would delete the empty
  // one while unlink refuses both. Each has to survive.
  fs::create_directories(dir / "full.req.json" / "inner");
  kb_test::CapturedLog log;
  for (int pass = 0; pass < 3; ++pass) {
    // Every pass gets a new request with its own id, r0 to r2, so a pass that stopped at a
    // directory, or returned an earlier request again, would be noticed.
    kb_test::write_at(dir / "r.req.json", logout_json("r" + std::to_string(pass)), 1'700'000'000 + pass);
    const auto got = control::take_requests(tmp.path());
    ASSERT_EQ(got.size(), 1u) << pass;
    EXPECT_EQ(got[0].id, "r" + std::to_string(pass));
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"empty.req.json", "full.req.json"})) << pass;
  }
  EXPECT_TRUE(fs::is_directory(dir / "full.req.json" / "inner"));
  EXPECT_TRUE(log.lines().empty()) << log.all_text();
}

TEST(ControlRequests, SizeLimitIs64KiB) {
  TempDir tmp;
  const auto dir = tmp / "control";
  fs::create_directories(dir);
  // Valid requests padded with white space to exactly the limit and one byte
  // over it.
  std::string at_limit = logout_json("at-limit");
  // The padding goes after the closing brace, where the parser accepts white space. The text stays
  // a valid request at 65536 bytes, so the file at 65537 bytes can be refused for its size alone.
  at_limit.resize(control::kMaxRequestBytes, ' ');
  std::string over = logout_json("over");
  over.resize(control::kMaxRequestBytes + 1, ' ');
  kb_test::write_at(dir / "a.req.json", at_limit, 1'700'000'001);
  kb_test::write_at(dir / "b.req.json", over, 1'700'000'002);
  // A sparse file claiming a huge size must not be read at all.
  {
    const int fd = ::open((dir / "c.req.json").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // ftruncate sets the length to 2^40 bytes (1 TiB) without writing data, so the test needs
    // hardly any disk space. The size has to be judged before the content is loaded into memory.
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 40), 0);
    ::close(fd);
  }
  kb_test::CapturedLog log;
  const auto got = control::take_requests(tmp.path());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, "at-limit");
  EXPECT_TRUE(names_in(dir).empty());
  EXPECT_TRUE(log.contains("removed unread: larger than 65536 bytes path=" + (dir / "b.req.json").string(), "warning"));
  EXPECT_TRUE(log.contains("removed unread: larger than 65536 bytes path=" + (dir / "c.req.json").string(), "warning"));
}

// What the request reader accepts, and what it makes of it.
TEST(ControlRequests, ParseTable) {
  struct Case {
    const char* text;
    std::optional<ControlRequest> want;
  };
  // A request is an object with id and command, or an array of exactly those two. Unknown keys are
  // ignored, but a known key given twice is refused. Commands without data are written as a string
  // or as {"name":null}; set_channel takes {"slug":…} or a one-element array. A slug of blanks
  // passes here because the parser checks form, not meaning. After the value only white space may
  // follow.
  const std::vector<Case> cases = {
      {R"({"id":"a","command":"go_on_air"})", req("a", control::GoOnAir{})},
      {R"({"id":"a","command":"local_stop"})", req("a", control::LocalStop{})},
      {R"({"id":"a","command":"logout"})", req("a", control::Logout{})},
      {R"({"id":"a","command":{"logout":null}})", req("a", control::Logout{})},
      {R"({"id":"a","command":{"go_on_air":null}})", req("a", control::GoOnAir{})},
      {R"({"id":"a","command":{"set_channel":{"slug":"jazz"}}})", req("a", control::SetChannel{"jazz"})},
      {R"({"id":"a","command":{"set_channel":{"slug":"jazz","x":1}}})", req("a", control::SetChannel{"jazz"})},
      {R"({"id":"a","command":{"set_channel":["jazz"]}})", req("a", control::SetChannel{"jazz"})},
      {R"({"id":"a","command":{"set_channel":{"slug":"  "}}})", req("a", control::SetChannel{"  "})},
      {R"({"command":"logout","id":"a","extra":[1,{"b":2}]})", req("a", control::Logout{})},
      {R"(["a","logout"])", req("a", control::Logout{})},
      {R"(["a",{"set_channel":["rock"]}])", req("a", control::SetChannel{"rock"})},
      {"{\"id\":\"\",\"command\":\"logout\"}\n\t ", req("", control::Logout{})},
      // Refused.
      {R"({"id":"a","command":"set_channel"})", std::nullopt},
      {R"({"id":"a","command":"Logout"})", std::nullopt},
      {R"({"id":"a","command":"reboot"})", std::nullopt},
      {R"({"id":"a","command":{"reboot":null}})", std::nullopt},
      {R"({"id":"a","command":{"logout":null,"go_on_air":null}})", std::nullopt},
      {R"({"id":"a","command":{}})", std::nullopt},
      {R"({"id":"a","command":{"logout":1}})", std::nullopt},
      {R"({"id":"a","command":{"set_channel":null}})", std::nullopt},
      {R"({"id":"a","command":{"set_channel":{}}})", std::nullopt},
      {R"({"id":"a","command":{"set_channel":{"slug":null}}})", std::nullopt},
      {R"({"id":"a","command":{"set_channel":{"slug":"a","slug":"b"}}})", std::nullopt},
      {R"({"id":"a","command":{"set_channel":[]}})", std::nullopt},
      {R"({"id":"a","command":{"set_channel":["a","b"]}})", std::nullopt},
      {R"({"id":"a","command":{"set_channel":"jazz"}})", std::nullopt},
      {R"({"id":"a","command":null})", std::nullopt},
      {R"({"id":"a","command":3})", std::nullopt},
      {R"({"id":"a","command":["logout"]})", std::nullopt},
      {R"({"id":"a","id":"b","command":"logout"})", std::nullopt},
      {R"({"id":"a","command":"logout","command":"logout"})", std::nullopt},
      {R"({"command":"logout"})", std::nullopt},
      {R"({"id":"a"})", std::nullopt},
      {R"({"id":null,"command":"logout"})", std::nullopt},
      {R"({"id":7,"command":"logout"})", std::nullopt},
      {R"(["a"])", std::nullopt},
      {R"(["a","logout",1])", std::nullopt},
      {R"({"id":"a","command":"logout"} x)", std::nullopt},
      {R"({"id":"a","command":"logout"}{})", std::nullopt},
      {R"("logout")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = control::parse_request(c.text);
    if (c.want) {
      // GoogleTest evaluates the streamed text only when the check fails, so got.error() is
      // reached just when there is no value.
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
      EXPECT_EQ(got.value(), *c.want) << c.text;
    } else {
      EXPECT_FALSE(got.has_value()) << c.text;
    }
  }
}

// The reader's messages for the command forms of our own (they name the
// position like every other record's).
TEST(ControlRequests, ParseErrorTexts) {
  // The column is that of the last character read when the fault is noticed. In the first text the
  // second "id" takes columns 11 to 14, so the duplicate is reported at 14, before its value is
  // read. A missing field is noticed at the closing brace, column 20 in the last text.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"id":"a","id":"b","command":"logout"})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":"a","command":"reboot"})",
       "unknown variant `reboot`, expected one of `go_on_air`, `local_stop`, `logout`, `set_channel` at line 1 "
       "column 28"},
      {R"({"id":"a","command":"set_channel"})", "invalid type: unit variant, expected struct variant at line 1 column 33"},
      {R"({"id":"a","command":{"logout":1}})", "invalid type: integer `1`, expected unit at line 1 column 31"},
      {R"({"id":"a","command":{"set_channel":"x"}})",
       "invalid type: string \"x\", expected struct variant ControlCommand::SetChannel at line 1 column 38"},
      {R"({"id":"a","command":{"set_channel":[]}})",
       "invalid length 0, expected struct variant ControlCommand::SetChannel with 1 element at line 1 column 37"},
      {"{\"command\":\"logout\"}", "missing field `id` at line 1 column 20"},
  };
  for (const auto& [text, message] : cases) {
    auto got = control::parse_request(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error(), message) << text;
  }
}

TEST(ControlRequests, CommandsAreWrittenInTheFormTheyAreReadIn) {
  namespace json = kestrun_broadcaster_core::json;
  // Commands without data are written in the short string form, although the parser also takes
  // {"logout":null}. The loop then sends each command through to_text and parse_request and
  // expects an equal request back.
  const std::vector<std::pair<ControlCommand, std::string>> cases = {
      {control::GoOnAir{}, R"("go_on_air")"},
      {control::LocalStop{}, R"("local_stop")"},
      {control::Logout{}, R"("logout")"},
      {control::SetChannel{"jazz"}, R"({"set_channel":{"slug":"jazz"}})"},
  };
  for (const auto& [command, text] : cases) {
    EXPECT_EQ(json::to_text(command), text);
    const ControlRequest request{"id", command};
    auto back = control::parse_request(json::to_text(request));
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(back.value(), request);
  }
}

TEST(ControlRequests, DebugFormOfCommands) {
  EXPECT_EQ(control::debug_form(control::GoOnAir{}), "GoOnAir");
  EXPECT_EQ(control::debug_form(control::LocalStop{}), "LocalStop");
  EXPECT_EQ(control::debug_form(control::Logout{}), "Logout");
  // Quotes and line feeds come out escaped, so a slug cannot break out of its quotes or start a
  // new line. A slug of 5000 characters keeps its first 200 and states the rest, 5000 - 200 =
  // 4800.
  EXPECT_EQ(control::debug_form(control::SetChannel{"jazz \"fm\"\n"}), R"(SetChannel { slug: "jazz \"fm\"\n" })");
  // Cut before it reaches a log line, however long the request file made it.
  EXPECT_EQ(control::debug_form(control::SetChannel{std::string(5'000, 's')}),
            "SetChannel { slug: \"" + std::string(200, 's') + "\u2026(4800 more)\" }");
}

TEST(ControlResults, ResultObjects) {
  TempDir tmp;
  // The test does not make "control", so write_result has to. The empty braces stand for a result
  // without an error.
  control::write_result(tmp.path(), "ok-1", {});
  control::write_result(tmp.path(), "bad-1", kestrun_broadcaster_core::util::err(api::CoreError::storage("disk full")));
  control::write_result(tmp.path(), "bad-2",
                        kestrun_broadcaster_core::util::err(api::CoreError::maintenance()));
  // Both keys are present in each answer: error is null on success, and detail is left out for an
  // error that has none, as with maintenance.
  EXPECT_EQ(kb_test::read_file(tmp / "control" / "ok-1.res.json"), R"({"ok":true,"error":null})");
  EXPECT_EQ(kb_test::read_file(tmp / "control" / "bad-1.res.json"),
            R"({"ok":false,"error":{"code":"storage","detail":"disk full"}})");
  EXPECT_EQ(kb_test::read_file(tmp / "control" / "bad-2.res.json"), R"({"ok":false,"error":{"code":"maintenance"}})");
  EXPECT_EQ(names_in(tmp / "control"), (std::vector<std::string>{"bad-1.res.json", "bad-2.res.json", "ok-1.res.json"}));
  // The mask keeps the nine permission bits. Exactly 0600 must remain, so other users can neither
  // read nor change an answer.
  EXPECT_EQ(fs::status(tmp / "control" / "ok-1.res.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(ControlResults, IdsThatCouldEscapeOrMislead) {
  struct Case {
    std::string id;
    bool allowed;
  };
  // The id becomes a file name, so separators, dots and control characters are refused, whether in
  // ASCII, as 0x7f, or as the two-byte form of U+0085. Other text beyond ASCII is fine, and an
  // empty id gives the name ".res.json". The entry with a NUL passes its length, 3, because the
  // string would otherwise end after "a".
  const std::vector<Case> cases = {
      {"plain-id_1", true},
      {"", true},
      {"n\xc3\xbam-\xe2\x82\xac", true},
      {"a.b", false},
      {"..", false},
      {"a/b", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"a\nb", false},
      {"a\tb", false},
      {"a\x7f", false},
      {"a\xc2\x85z", false},  // U+0085, a C1 control
      {"a\xc2\xa0z", true},   // U+00A0 is not a control
  };
  for (const auto& c : cases) {
    EXPECT_EQ(control::result_id_allowed(c.id), c.allowed) << "id of " << c.id.size() << " bytes";
    TempDir tmp;
    // write_result is called for refused ids too: it must apply result_id_allowed itself and write
    // nothing, without relying on its caller to ask first.
    control::write_result(tmp.path(), c.id, {});
    const auto names = names_in(tmp / "control");
    if (c.allowed) {
      EXPECT_EQ(names, (std::vector<std::string>{c.id + ".res.json"}));
    } else {
      // Dereferencing begin() is fine here because the message is built only on failure, and then
      // the list has at least one name.
      EXPECT_TRUE(names.empty()) << *names.begin();
    }
  }
}

// Records the calls atomic_write makes, to see that results are written to a
// temporary file, flushed, renamed over the target and the directory flushed.
struct Trace {
  std::mutex m;
  std::vector<std::string> calls;
  // Maps a descriptor to the file name it was last opened for, since fsync sees just the number.
  // Each open overwrites the entry, so a number the system hands out again after a close gets its
  // new name.
  std::map<int, std::string> fds;
  kestrun_broadcaster_core::util::FsOps real;
};
// The replacement operations are lambdas without captures, so they reach the running test's trace
// through this pointer. It must be set before they are installed.
Trace* g_trace = nullptr;

TEST(ControlResults, WrittenAtomicallyAndDurably) {
  using kestrun_broadcaster_core::util::FsOps;
  TempDir tmp;
  fs::create_directories(tmp / "control");
  // An earlier answer under the same id is in place, so the rename has to replace an existing
  // file.
  kb_test::write_file(tmp / "control" / "r.res.json", "older answer");
  Trace trace;
  trace.real = kestrun_broadcaster_core::util::default_fs_ops();
  g_trace = &trace;
  FsOps ops = trace.real;
  ops.open = [](const char* p, int flags, unsigned mode) {
    const int fd = g_trace->real.open(p, flags, mode);
    std::lock_guard g(g_trace->m);
    g_trace->fds[fd] = fs::path(p).filename().string();
    g_trace->calls.push_back("open " + g_trace->fds[fd]);
    return fd;
  };
  ops.fsync = [](int fd) {
    std::lock_guard g(g_trace->m);
    g_trace->calls.push_back("fsync " + g_trace->fds[fd]);
    return g_trace->real.fsync(fd);
  };
  ops.rename = [](const char* a, const char* b) {
    std::lock_guard g(g_trace->m);
    g_trace->calls.push_back("rename " + fs::path(a).filename().string() + " " + fs::path(b).filename().string());
    return g_trace->real.rename(a, b);
  };
  {
    kestrun_broadcaster_core::util::ScopedFsOpsForTesting seam(ops);
    control::write_result(tmp.path(), "r", {});
  }
  // Cleared only after the scope above has put the former operations back, because a hook called
  // after this point would go through a null pointer.
  g_trace = nullptr;

  const std::string tmp_name = ".r.res.json." + std::to_string(::getpid()) + ".tmp";
  // The order is the guarantee. The temporary file is flushed before the rename, so the final name
  // does not come to point at data that has not reached the disk; the directory is flushed
  // afterwards, because the rename itself is a change to the directory. A reader sees the older
  // answer or the new one, not a part of either.
  EXPECT_EQ(trace.calls, (std::vector<std::string>{"open " + tmp_name, "fsync " + tmp_name,
                                                   "rename " + tmp_name + " r.res.json", "open control",
                                                   "fsync control"}));
  EXPECT_EQ(kb_test::read_file(tmp / "control" / "r.res.json"), R"({"ok":true,"error":null})");
  EXPECT_EQ(names_in(tmp / "control"), (std::vector<std::string>{"r.res.json"}));
}

TEST(ControlResults, WriteFailureIsDropped) {
  TempDir tmp;
  // "control" is a regular file: nothing can be written below it.
  kb_test::write_file(tmp / "control", "");
  // The caller gets no error back and no exception may leave the call. The check below shows that
  // the file in the way was not replaced.
  control::write_result(tmp.path(), "x", {});
  EXPECT_EQ(kb_test::read_file(tmp / "control"), "");
}

}  // namespace
