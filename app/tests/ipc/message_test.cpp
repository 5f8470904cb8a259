// The page's raw messages as the window's bridge reads them: every message
// that cannot be read is answered with its reason, and a key given twice is
// never resolved by letting the last one win.

#include "ipc/message.hpp"

#include "json/write.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace ipc = kestrun_broadcaster_app::ipc;

// One message and how its answer begins. `reason` is compared as a prefix because more text may
// follow the fixed words, as after "is not valid JSON: ".
struct Unreadable {
  std::string raw;
  std::string reason;  // the start of the answer
};

TEST(PageMessage, AnUnreadableMessageIsAnsweredWithItsReason) {
  const std::vector<Unreadable> cases = {
      {"{\"cmd\":", "the command is not valid JSON: "},
      {"not json", "the command is not valid JSON: "},
      {R"({"cmd":"get_snapshot"} trailing)", "the command is not valid JSON: "},
      {R"({"cmd":"get_snapshot","args":{"x":1e400}})", "the command is not valid JSON: "},
      {R"({"cmd":"get_snapshot","args":{"x":"\ud800"}})", "the command is not valid JSON: "},
      {std::string(5000, '[') + std::string(5000, ']'), "the command is too deeply nested (over 128 levels)"},
      {R"(["get_snapshot"])", "the command is not a JSON object"},
      {R"("get_snapshot")", "the command is not a JSON object"},
      {R"({"cmd":"get_autostart","cmd":"quit_app"})", "the command repeats the key \"cmd\""},
      {R"({"cmd":"set_gain_db","args":{"gainDb":1,"gainDb":20}})", "the command repeats the key \"gainDb\""},
      {R"({"cmd":"x","args":{"a":[{"k":1,"k":2}]}})", "the command repeats the key \"k\""},
      {R"({"args":{}})", "a command needs a name"},
      {R"({"cmd":7})", "a command needs a name"},
  };
  for (const auto& c : cases) {
    auto read = ipc::read_message(c.raw);
    // A fatal check, since `error()` below may be read only when reading failed.
    ASSERT_FALSE(read) << c.raw.substr(0, 60);
    EXPECT_EQ(read.error().substr(0, c.reason.size()), c.reason) << c.raw.substr(0, 60) << " -> " << read.error();
    // The reason is one short line, whatever the message held.
    EXPECT_EQ(read.error().find_first_of("\r\n"), std::string::npos) << read.error();
    // The nested case sends 10,000 bytes, so an answer quoting its input whole would fail here.
    EXPECT_LE(read.error().size(), 200u) << read.error();
  }
}

TEST(PageMessage, ARepeatedKeyOfHugeLengthIsQuotedShort) {
  // An escape byte followed by 100,004 ordinary characters: the answer must shorten the key and
  // also keep the control character out.
  const std::string key = "\x1b[31m" + std::string(100'000, 'k');
  std::string raw = "{";
  // Quoting escapes the control byte, so the message is valid JSON and its one fault is the
  // repeated key.
  kestrun_broadcaster_core::json::append_quoted(raw, key);
  raw += ":1,";
  kestrun_broadcaster_core::json::append_quoted(raw, key);
  raw += ":2}";
  auto read = ipc::read_message(raw);
  ASSERT_FALSE(read);
  EXPECT_LE(read.error().size(), 200u);
  EXPECT_EQ(read.error().find('\x1b'), std::string::npos);
}

TEST(PageMessage, AReadableMessageGivesItsNameAndArguments) {
  auto read = ipc::read_message(R"({"cmd":"set_gain_db","args":{"gainDb":3}})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->name, "set_gain_db");
  ASSERT_TRUE(read->args.has_value());
  ASSERT_NE(read->args->find("gainDb"), nullptr);
  auto bare = ipc::read_message(R"({"cmd":"get_snapshot"})");
  // Arguments left out give an empty optional, not an empty object.
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->args.has_value());
}

}  // namespace
