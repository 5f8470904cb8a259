/*
 * Pins down the JSON library by its exact results: error texts with line and column, number
 * grammar and formatting, and the mapping of records and enumerations. Sample types describe
 * themselves through `json_record` and `json_enum` overloads, which the typed reader and the
 * writers use. The same types are read from text, where errors carry a position, and from a parsed
 * tree, where they carry none, so several tests compare the two routes. Others cover limits and
 * modes, such as nesting depth, 32-bit float overflow and repeated keys.
 */
#include "json/json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace json = kestrun_broadcaster_core::json;

namespace {

// `port` is the one required member: `on` and `level` are marked `kDefault` and keep these initial
// values when absent, and `name` may be missing because it is optional.
struct Sample {
  bool on = false;
  float level = -16.0f;
  std::optional<std::string> name;
  std::uint16_t port = 0;
};

inline constexpr auto json_record(const Sample*) {
  using R = Sample;
  return json::record<R>("Sample", json::field("on", &R::on, json::kDefault),
                         json::field("level", &R::level, json::kDefault), json::field("name", &R::name),
                         json::field("port", &R::port));
}

enum class Colour { Red, DarkBlue };
// Each entry gives the value, the text used in JSON and a second name. The second name is not
// accepted when reading; the `Weather` test shows this with "Rain".
inline constexpr auto json_enum(const Colour*) {
  return json::enumeration<Colour>({{Colour::Red, "red", "Red"}, {Colour::DarkBlue, "dark_blue", "DarkBlue"}});
}

// Gives "ok" or the error text, so a table can hold successes and failures in one column.
std::string read_error(std::string_view text) {
  auto r = json::from_text<Sample>(text);
  return r ? std::string("ok") : r.error().to_string();
}

}  // namespace

// The column depends on the kind of fault. A wrong scalar is reported at its last character: `"x"`
// in `{"port":"x"}` ends at column 11. A sequence is reported just before its bracket, at column
// 8. A missing field is noticed at the closing brace, a duplicate at the end of the second key,
// and input that stops early at its last byte, which is column 0 for empty text.
TEST(JsonKit, ReaderErrorsNameTheFaultAndItsPosition) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"port":1})", "ok"},
      {R"({"port":"x"})", "invalid type: string \"x\", expected u16 at line 1 column 11"},
      {R"({"port":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 13"},
      {R"({"port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 10"},
      {R"({"port":1.5})", "invalid type: floating point `1.5`, expected u16 at line 1 column 11"},
      {R"({"port":[1]})", "invalid type: sequence, expected u16 at line 1 column 8"},
      {R"({"on":true})", "missing field `port` at line 1 column 11"},
      {R"({"port":1,"port":2})", "duplicate field `port` at line 1 column 16"},
      {"{\n  \"on\": 1,\n  \"port\": 2\n}", "invalid type: integer `1`, expected a boolean at line 2 column 9"},
      {R"({"port":1} x)", "trailing characters at line 1 column 12"},
      {R"({"port":1,"level":null})", "invalid type: null, expected f32 at line 1 column 22"},
      {R"(7)", "invalid type: integer `7`, expected struct Sample at line 1 column 1"},
      {R"([true, 1.0, "n"])", "invalid length 3, expected struct Sample with 4 elements at line 1 column 16"},
      {R"([true, 1.0, "n", 5, 6])", "trailing characters at line 1 column 21"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"port":1)", "EOF while parsing an object at line 1 column 9"},
      {R"({"port":tru})", "expected ident at line 1 column 12"},
      {R"({"port":1,})", "trailing comma at line 1 column 11"},
      {R"({"port":1e400})", "number out of range at line 1 column 13"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

// A number ends where the grammar says, not where the lexer stopped looking.
TEST(JsonKit, AByteAfterANumberIsRefusedOnThatByte) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Two groups of messages. Where the number itself breaks the grammar, as the 1 after a leading
  // zero in "01", it is an "invalid number". Where a complete number is followed by a stray byte,
  // as in "1-", the surrounding context complains: trailing characters at the top level, a missing
  // comma or bracket inside an array or object.
  const Case cases[] = {
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"1-", "trailing characters at line 1 column 2"},
      {"5+", "trailing characters at line 1 column 2"},
      {"2.5.", "trailing characters at line 1 column 4"},
      {"1e5e", "trailing characters at line 1 column 4"},
      {"[01]", "invalid number at line 1 column 3"},
      {"[1-]", "expected `,` or `]` at line 1 column 3"},
      {"[2.5.]", "expected `,` or `]` at line 1 column 5"},
      {R"({"a":1-})", "expected `,` or `}` at line 1 column 7"},
      {R"({"a":0.5e+})", "invalid number at line 1 column 11"},
  };
  for (const auto& c : cases) {
    auto r = json::parse(c.text);
    EXPECT_EQ(r ? std::string("ok") : r.error().to_string(), c.error) << c.text;
  }
  // The numbers themselves, and white space after them, still read.
  for (std::string_view ok : {"0", "-0", "0.5", "-1.5e+3", "10 ", "[0,-0.0e1]", R"({"a":1})"}) {
    EXPECT_TRUE(json::parse(ok)) << ok;
  }
  // The typed reader must apply the same rule as `parse` and not stop content after the 80.
  EXPECT_EQ(json::from_text<std::uint16_t>("80-").error().to_string(), "trailing characters at line 1 column 3");
  EXPECT_EQ(*json::from_text<std::uint16_t>("80"), 80);
}

// Positions must be the same with and without the mark, so each faulty text is read both ways and
// the two messages compared. The three bytes of the mark add nothing to the column.
TEST(JsonKit, AByteOrderMarkIsSkippedAndNotCounted) {
  const std::string bom = "\xEF\xBB\xBF";
  EXPECT_EQ(*json::from_text<std::uint16_t>(bom + "80"), 80);
  ASSERT_TRUE(json::from_text<Sample>(bom + R"({"port":8})"));
  // Errors on the first line, on the second, and at the very start.
  for (std::string_view text : {R"({"port":"x"})", R"({"port":1} x)", "01", "{\n\"port\":-1}", "x", ""}) {
    const std::string with = bom + std::string(text);
    EXPECT_EQ(read_error(with), read_error(text)) << text;
  }
  EXPECT_EQ(read_error(bom + "x"), "expected ident at line 1 column 1");
  // One mark only; a second one is not a value.
  EXPECT_EQ(read_error(bom + bom + "{}"), "expected value at line 1 column 1");
  // Two of the three bytes are not a mark, so they are not skipped and the error stands on the
  // first of them.
  EXPECT_EQ(read_error("\xEF\xBB{}"), "expected value at line 1 column 1");
}

namespace {
// The initial values differ from what the text below holds, so a kept field can be told from one
// that was read.
struct Levels {
  std::vector<Sample> samples;
  std::optional<float> peak = 1.0f;
  std::array<float, 2> pair{7.0f, 8.0f};
};
inline constexpr auto json_record(const Levels*) {
  using R = Levels;
  return json::record<R>("Levels", json::field("samples", &R::samples), json::field("peak", &R::peak),
                         json::field("pair", &R::pair));
}
}  // namespace

// Reads one text in both modes. Three of its numbers exceed the 32-bit range of about 3.4e38:
// -1e39, 3.5e38 and 1e300. The plain reader turns them into infinities with their sign; the other
// mode leaves the target as it was and notes where that happened.
TEST(JsonKit, AFloatTooLargeFor32BitsIsAnInfinityOrKeepsItsFieldWhenAsked) {
  const std::string text =
      R"({"samples": [{"port": 1}, {"port": 2, "level": -1e39}], "peak": 3.5e38, "pair": [1e300, 2]})";
  auto plain = json::from_text<Levels>(text);
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_EQ(plain->samples[1].level, -std::numeric_limits<float>::infinity());
  EXPECT_EQ(plain->peak, std::numeric_limits<float>::infinity());

  auto doc = json::parse(text);
  ASSERT_TRUE(doc);
  std::vector<std::uint32_t> overflowed;
  const json::Reader r = json::Reader(*doc).keeping_fields_on_f32_overflow(&overflowed);
  Levels kept;
  ASSERT_TRUE(json::read(r, doc->root(), kept));
  // The initial -16 survives, while `port` of the same object is still read: an overflow skips one
  // value and does not end the record.
  EXPECT_EQ(kept.samples[1].level, -16.0f);
  EXPECT_EQ(kept.samples[1].port, 2);
  EXPECT_EQ(kept.peak, 1.0f);
  // Elements of a fixed array are kept one by one: 1e300 leaves the 7 in place and the 2 replaces
  // the 8.
  EXPECT_EQ(kept.pair, (std::array<float, 2>{7.0f, 2.0f}));
  std::vector<std::string> keys;
  // The noted positions are plain numbers; `key_path` needs the same tree they were read from to
  // turn them into paths. They come in reading order.
  for (std::uint32_t at : overflowed) keys.push_back(json::key_path(doc->root(), at));
  EXPECT_EQ(keys, (std::vector<std::string>{"samples[1].level", "peak", "pair[0]"}));
}

// Elements are matched to fields by position: on, level, name, port. The integer 2 is accepted for
// a float, and null empties the optional.
TEST(JsonKit, ArrayFormAndDefaults) {
  auto r = json::from_text<Sample>(R"([true, 2, null, 80])");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->on);
  EXPECT_EQ(r->level, 2.0f);
  EXPECT_FALSE(r->name);
  EXPECT_EQ(r->port, 80);
}

// The first number is 2^63, one more than a signed 64-bit integer holds, and the second is 2^64-1.
// A detour through a double would round the second, so the text written back has to match digit
// for digit.
TEST(JsonKit, BigIntegersAndFloatsRoundTrip) {
  auto doc = json::parse("[9223372036854775808, 18446744073709551615, -9223372036854775808, 0.1]");
  ASSERT_TRUE(doc);
  const auto& items = doc->root().items();
  EXPECT_EQ(items[0].as_uint(), 9223372036854775808ULL);
  EXPECT_EQ(items[1].as_uint(), 18446744073709551615ULL);
  EXPECT_EQ(items[2].as_int(), INT64_MIN);
  EXPECT_EQ(items[3].type(), json::Value::Type::Float);
  json::TextWriter w;
  w.value(doc->root());
  EXPECT_EQ(w.text(), "[9223372036854775808,18446744073709551615,-9223372036854775808,0.1]");
}

// Whole floats keep ".0" so that they still read as floats. Small and large magnitudes switch to
// an exponent, but not at once: 1.5e-5 is written out and 1e-7 is not. NaN has no JSON form and
// becomes null.
TEST(JsonKit, FloatForms) {
  struct Case {
    float f;
    std::string_view text;
  };
  const Case cases[] = {{-16.0f, "-16.0"}, {-120.0f, "-120.0"}, {0.1f, "0.1"}, {1e-7f, "1e-7"},
                        {1e20f, "1e20"},   {123456.5f, "123456.5"}, {0.0f, "0.0"}, {1.5e-5f, "0.000015"}};
  for (const auto& c : cases) EXPECT_EQ(json::format_f32(c.f), c.text);
  EXPECT_EQ(json::format_f32(std::numeric_limits<float>::quiet_NaN()), "null");
  // Widening 0.1f to a double exposes its rounding error, which is why 32-bit floats have a
  // formatter of their own that gives "0.1".
  EXPECT_EQ(json::format_f64(static_cast<double>(0.1f)), "0.10000000149011612");
}

// Text follows the field order of the record, while the tree gives the keys sorted: `on` comes
// first in one and third in the other. An empty list stays "[]" in the pretty form, without a line
// break.
TEST(JsonKit, WritesCompactPrettyAndTree) {
  Sample s;
  s.port = 8000;
  EXPECT_EQ(json::to_text(s), R"({"on":false,"level":-16.0,"name":null,"port":8000})");
  EXPECT_EQ(json::to_pretty(s), "{\n  \"on\": false,\n  \"level\": -16.0,\n  \"name\": null,\n  \"port\": 8000\n}");
  auto tree = json::to_tree(s);
  EXPECT_EQ(tree.dump(), R"({"level":-16.0,"name":null,"on":false,"port":8000})");
  EXPECT_EQ(json::to_pretty(std::vector<int>{}), "[]");
}

// A variant is either a string or an object with the variant as its single key and a unit value,
// normally null. The same fault reads differently by route: `{}` is "expected value" from text,
// but "expected map with a single key" from a tree.
TEST(JsonKit, EnumerationsFromTextAndFromTrees) {
  EXPECT_EQ(*json::from_text<Colour>(R"("dark_blue")"), Colour::DarkBlue);
  EXPECT_EQ(*json::from_text<Colour>(R"({"red":null})"), Colour::Red);
  EXPECT_EQ(json::from_text<Colour>(R"("green")").error().to_string(),
            "unknown variant `green`, expected `red` or `dark_blue` at line 1 column 7");
  EXPECT_EQ(json::from_text<Colour>("null").error().to_string(), "expected value at line 1 column 1");
  EXPECT_EQ(json::from_text<Colour>("{}").error().to_string(), "expected value at line 1 column 2");
  EXPECT_EQ(json::from_text<Colour>(R"({"red":1})").error().to_string(),
            "invalid type: integer `1`, expected unit at line 1 column 8");
  EXPECT_EQ(json::from_value<Colour>(json::Value::integer(3)).error().to_string(),
            "invalid type: integer `3`, expected string or map");
  EXPECT_EQ(json::from_value<Colour>(json::Value::object()).error().to_string(),
            "invalid value: map, expected map with a single key");
  json::Value one = json::Value::object();
  one.add("dark_blue", json::Value::null());
  EXPECT_EQ(*json::from_value<Colour>(one), Colour::DarkBlue);
  // Only a buffered part of a text takes an empty object for the unit value.
  json::Value lax = json::Value::object();
  lax.add("dark_blue", json::Value::object());
  EXPECT_EQ(json::from_value<Colour>(lax).error().to_string(), "invalid type: map, expected unit");
  Colour c = Colour::Red;
  // `buffered` relaxes the unit rule, so the tree refused just above now reads. The role keys of
  // the persisted state depend on this.
  ASSERT_TRUE(json::read(json::Reader().buffered(lax), lax, c));
  EXPECT_EQ(c, Colour::DarkBlue);
  EXPECT_EQ(json::to_text(std::vector<Colour>{Colour::Red}), R"(["red"])");
}

namespace {
enum class Weather { Sun, Rain, Other };
inline constexpr auto json_enum(const Weather*) {
  return json::enumeration<Weather>({{Weather::Sun, "sun", "Sun"}, {Weather::Rain, "rain", "Rain"},
                                     {Weather::Other, "other", "Other"}});
}
// Having this overload is what gives `Weather` its catch-all; `Colour` has none and refuses
// unknown texts.
inline constexpr auto json_enum_fallback(const Weather*) { return Weather::Other; }
}  // namespace

TEST(JsonKit, EnumerationWithCatchAllTakesEveryOtherText) {
  EXPECT_EQ(*json::from_text<Weather>(R"("rain")"), Weather::Rain);
  EXPECT_EQ(*json::from_text<Weather>(R"("hail")"), Weather::Other);
  EXPECT_EQ(*json::from_text<Weather>(R"("Rain")"), Weather::Other);
  EXPECT_EQ(*json::from_text<Weather>(R"({"hail":null})"), Weather::Other);
  // The catch-all widens the texts, not the shapes.
  EXPECT_EQ(json::from_text<Weather>("1").error().to_string(), "expected value at line 1 column 1");
  EXPECT_EQ(json::from_value<Weather>(json::Value::boolean(true)).error().to_string(),
            "invalid type: boolean `true`, expected string or map");
}

// The limit strikes at the 128th bracket, so depth is checked on the way down and the 100000
// levels are not first descended into, which could exhaust the stack. A depth of 100 still reads.
TEST(JsonKit, DeepNestingFailsCleanly) {
  const std::string deep(100000, '[');
  auto r = json::parse(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "recursion limit exceeded at line 1 column 128");
  std::string ok(100, '[');
  ok += std::string(100, ']');
  EXPECT_TRUE(json::parse(ok));
}

// The first four elements are valid, so the surplus alone is at fault. A tree knows its length and
// reports 5; the text form instead reports trailing characters at the surplus element.
TEST(JsonKit, OverlongArrayFromTreeIsALengthError) {
  json::Value v = json::Value::array({json::Value::boolean(true), json::Value::integer(1), json::Value::null(),
                                      json::Value::integer(2), json::Value::integer(3)});
  EXPECT_EQ(json::from_value<Sample>(v).error().to_string(), "invalid length 5, expected fewer elements in array");
}

namespace {
struct Login {
  std::string user;
  std::string secret;  // read, never written
};
// `kSkipWrite` alone would make the type unable to read its own output, since the key is missing
// there; `kDefault` allows that absence.
inline constexpr auto json_record(const Login*) {
  using R = Login;
  return json::record<R>("Login", json::field("user", &R::user),
                         json::field("secret", &R::secret, json::kDefault | json::kSkipWrite));
}
}  // namespace

TEST(JsonKit, FlattenedFieldsSkippedWritesAndPaths) {
  const Login login{"u", "hunter2"};
  EXPECT_EQ(json::to_text(login), R"({"user":"u"})");
  EXPECT_EQ(json::from_text<Login>(R"({"user":"u","secret":"s"})")->secret, "s");

  json::TextWriter w(json::TextWriter::Style::Pretty);
  w.begin_object();
  w.key("before");
  w.boolean(true);
  // Writes just the members, without braces, so they join the object already open. The caller has
  // to begin and end that object. The skipped field stays out on this path too.
  json::Codec<Login>::write_fields(w, login);
  w.end_object();
  EXPECT_EQ(w.text(), "{\n  \"before\": true,\n  \"user\": \"u\"\n}");

  const std::filesystem::path p = "/tmp/a \"b\"/c.txt";
  EXPECT_EQ(json::to_text(p), R"("/tmp/a \"b\"/c.txt")");
  EXPECT_EQ(*json::from_text<std::filesystem::path>(R"("/tmp/a \"b\"/c.txt")"), p);
  EXPECT_EQ(json::from_text<std::filesystem::path>("1").error().to_string(),
            "invalid type: integer `1`, expected a string at line 1 column 1");
}

namespace {

// The same key in separate objects is no repeat. An object's own keys are checked before those
// nested in it: in the fourth case "b" is reported although the repeated "k" comes earlier in the
// text.
TEST(RepeatedKey, FoundAtAnyDepthOuterObjectsFirst) {
  struct Case {
    const char* text;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", std::nullopt},
      {R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})", std::nullopt},
      {R"({"cmd":"x","cmd":"y"})", "cmd"},
      {R"({"a":{"k":1,"k":2},"b":1,"b":2})", "b"},
      {R"([1,{"x":[{"k":1,"k":2}]}])", "k"},
      {R"({"":1,"":2})", ""},
      {R"("text")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto doc = json::parse(c.text);
    // Parsing has to succeed on repeated keys and keep both; the typed record reader is the one
    // that refuses them.
    ASSERT_TRUE(doc) << c.text;
    EXPECT_EQ(json::first_repeated_key(doc.value().root()), c.key) << c.text;
  }
}

}  // namespace
