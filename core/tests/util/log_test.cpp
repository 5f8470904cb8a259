// The logging facade: values cannot forge lines or fields, and every sink
// writes the same timestamped pattern.

#include "log/log.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>

namespace {

namespace log = kestrun_broadcaster_core::log;

// Target shared by the tests here; its text reappears between the level and the message in the
// sink pattern test.
const log::Target LOG{"kestrun_broadcaster_core::log_test"};

// Adds a test failure, without stopping the test, unless exactly one line was captured. With no
// lines it returns an empty string, so front() is never called on an empty list and the caller's
// comparison fails as well.
std::string only_message(const kb_test::CapturedLog& captured) {
  const auto lines = captured.lines();
  EXPECT_EQ(lines.size(), 1u) << captured.all_text();
  return lines.empty() ? std::string() : lines.front().message;
}

}  // namespace

TEST(LogFields, TextArgumentsAreEscapedAndFieldValuesQuotedWhereNeeded) {
  struct Case {
    std::string value;
    std::string_view field;    // as a field value: "path={}"
    std::string_view message;  // as the message's free text: "failed: {}"
  };
  // A field value is quoted when it holds a space, an equals sign or a double quote; needing
  // escapes alone does not cause quoting, so x\ny stays bare. Backslashes are doubled only inside
  // quotes: back\slash is unchanged, while \o/ next to "hi" becomes \\o/. Valid UTF-8 letters pass
  // through, and each byte of a broken sequence is written as its own \x escape.
  const Case cases[] = {
      {"plain.json", "plain.json", "plain.json"},
      {"a b", R"("a b")", "a b"},
      {"k=v", R"("k=v")", "k=v"},
      {R"(say "hi" \o/)", R"("say \"hi\" \\o/")", R"(say "hi" \o/)"},
      {R"(back\slash)", R"(back\slash)", R"(back\slash)"},
      {"x\ny", R"(x\ny)", R"(x\ny)"},
      {"x\r\t\x1b[31m\x7f", R"(x\r\t\x1b[31m\x7f)", R"(x\r\t\x1b[31m\x7f)"},
      {"line\n2 x=1", R"("line\n2 x=1")", R"(line\n2 x=1)"},
      {std::string("nul\0", 4), R"(nul\x00)", R"(nul\x00)"},
      {"caf\xC3\xA9 \xE2\x80\x94", "\"caf\xC3\xA9 \xE2\x80\x94\"", "caf\xC3\xA9 \xE2\x80\x94"},
      {"c1\xC2\x85", R"(c1\u{85})", R"(c1\u{85})"},
      {"bad\xFF\xE2\x82", R"(bad\xff\xe2\x82)", R"(bad\xff\xe2\x82)"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    {
      // Each half opens its own capture, because only_message accepts a single line.
      kb_test::CapturedLog captured;
      LOG.warn("request refused path={} n={}", c.value, 3);
      EXPECT_EQ(only_message(captured), "request refused path=" + std::string(c.field) + " n=3") << c.value;
    }
    {
      kb_test::CapturedLog captured;
      LOG.warn("failed: {}", c.value);
      EXPECT_EQ(only_message(captured), "failed: " + std::string(c.message)) << c.value;
    }
  }
}

TEST(LogFields, EveryKindOfTextArgumentIsTreated) {
  kb_test::CapturedLog captured;
  const std::string s = "s 1";
  const std::string_view v = "v\n";
  const char* p = "p=2";
  const std::filesystem::path path = "/tmp/a b/c\nd";
  LOG.info("kinds s={} v={} p={} lit={} path={} num={} flag={} c={}", s, v, p, "l\tl", path, -1.5, true, '\n');
  EXPECT_EQ(only_message(captured),
            R"(kinds s="s 1" v=v\n p="p=2" lit=l\tl path="/tmp/a b/c\nd" num=-1.5 flag=true c=\n)");
}

TEST(LogFields, OnlyAFieldRightAfterItsNameIsQuoted) {
  kb_test::CapturedLog captured;
  // Only a placeholder directly after name= is quoted. The last one has a space after the equals
  // sign, so "e f" stays bare, and the quotes around "d e" come from the format string itself.
  LOG.info("{} and {{x={}}} then k={} \"{}\" k = {}", "a b", "b c", "c d", "d e", "e f");
  EXPECT_EQ(only_message(captured), R"(a b and {x="b c"} then k="c d" "d e" k = e f)");
}

TEST(LogSinks, AnAddedSinkWritesTheUtcPattern) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  log::add_sink(sink);
  LOG.info("pattern check x={}", 1);
  // The sink writes into the local stream, so it has to be removed before that stream goes out of
  // scope.
  log::remove_sink(sink);
  const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z info kestrun_broadcaster_core::log_test: pattern check x=1\r?\n)");
  EXPECT_TRUE(std::regex_match(out.str(), line)) << out.str();
}
