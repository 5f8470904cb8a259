/*
 * Checks how a stream record is read from and written to JSON: which keys may be left out, which
 * values are refused and with what message, and that writing and reading back lose nothing.
 * Parsing goes through json::from_text, whose result holds either the record or an error with line
 * and column. The expected texts are exact, so a change in wording, key order or column counting
 * fails here.
 */
#include "backend/records_stream.hpp"
#include "json/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace backend = kestrun_broadcaster_core::backend;
namespace json = kestrun_broadcaster_core::json;

namespace {

// Folds success into the text "ok", so one table can hold accepted and refused inputs alike.
std::string read_wire_error(std::string_view text) {
  auto r = json::from_text<backend::StreamWire>(text);
  return r ? std::string("ok") : r.error().to_string();
}

}  // namespace

TEST(StreamWire, MissingKeysTakeTheirDefaults) {
  // The unknown key "extra" is skipped along with its nested value, while name, format and
  // supported are filled in.
  auto r = json::from_text<backend::StreamWire>(R"({"id":3,"mount":"/live","bitrate":128,"extra":{"x":[1]}})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, (backend::StreamWire{3, "", "/live", 128, "mp3", true}));
  EXPECT_EQ(backend::default_format(), "mp3");
  EXPECT_EQ(backend::StreamWire{}.format, backend::default_format());
}

TEST(StreamWire, RejectsWhatTheBackendMustNotSend) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Columns count from 1 and point at the last character read: in the -128 case the number starts
  // at column 32 and ends at 35. A missing field is noticed at the closing brace, a duplicate at
  // the end of the second key.
  const Case cases[] = {
      {R"({"id":-5,"mount":"/m","bitrate":0})", "ok"},
      {R"({"id":1,"bitrate":128})", "missing field `mount` at line 1 column 22"},
      {R"({"mount":"/m","bitrate":128})", "missing field `id` at line 1 column 28"},
      {R"({"id":1,"mount":"/m"})", "missing field `bitrate` at line 1 column 21"},
      {R"({"id":1,"mount":"/m","bitrate":-128})",
       "invalid value: integer `-128`, expected u32 at line 1 column 35"},
      {R"({"id":1,"mount":"/m","bitrate":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 41"},
      {R"({"id":1,"mount":"/m","bitrate":128.0})",
       "invalid type: floating point `128.0`, expected u32 at line 1 column 36"},
      {R"({"id":9223372036854775808,"mount":"/m","bitrate":1})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 25"},
      {R"({"id":"1","mount":"/m","bitrate":1})", "invalid type: string \"1\", expected i64 at line 1 column 9"},
      {R"({"id":1,"mount":"/m","bitrate":1,"supported":null})",
       "invalid type: null, expected a boolean at line 1 column 49"},
      {R"({"id":1,"mount":"/m","bitrate":1,"name":null})",
       "invalid type: null, expected a string at line 1 column 44"},
      {R"({"id":1,"mount":"/m","bitrate":1,"mount":"/n"})", "duplicate field `mount` at line 1 column 40"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_wire_error(c.text), c.error) << c.text;
}

TEST(StreamWire, WritesTheStateFileFormAndReadsItBack) {
  // Both ends of the i64 range and the largest u32 have to survive the round trip unrounded.
  const std::vector<backend::StreamWire> streams{
      {std::numeric_limits<std::int64_t>::min(), "Low", "/low", 64, "aac", false},
      {std::numeric_limits<std::int64_t>::max(), "High", "/high", 4294967295u, "mp3", true}};
  EXPECT_EQ(json::to_text(streams[1]),
            R"({"id":9223372036854775807,"name":"High","mount":"/high","bitrate":4294967295,"format":"mp3",)"
            R"("supported":true})");
  auto back = json::from_text<std::vector<backend::StreamWire>>(json::to_pretty(streams));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, streams);
  // One field apart is another stream: outputs restart on any change.
  auto changed = streams;
  changed[1].mount = "/High";
  EXPECT_NE(changed, streams);
}
