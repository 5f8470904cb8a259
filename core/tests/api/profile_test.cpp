/*
 * Pins how a server profile is written to JSON, read back from it and turned into a listening
 * address. Reading is tested along two paths that share their type rules but word some faults
 * differently: straight from text, where errors carry a line and column, and from an already
 * parsed tree, where they do not. The helpers reduce both paths to a string, "ok" or the error
 * message, so that tables can compare them. The remaining tests build profiles directly and check
 * the address, the accepted stream format and equality.
 */
#include "api/profile.hpp"
#include "json/json.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace api = kestrun_broadcaster_core::api;
namespace json = kestrun_broadcaster_core::json;

namespace {

// Reads straight from text, so the message ends with a line and column. Success is the word "ok",
// which lets accepted and refused input stand in one table.
std::string text_error(std::string_view text) {
  auto r = json::from_text<api::ServerProfile>(text);
  return r ? std::string("ok") : r.error().to_string();
}

// An argument object as the window sends it, built as a tree.
json::Value tree(std::string_view text) {
  // A text that does not parse marks the test as failed but does not stop it: the helper returns a
  // default value so that no missing document is dereferenced.
  auto doc = json::parse(text);
  EXPECT_TRUE(doc) << text;
  return doc ? doc->root() : json::Value();
}

// The same check through the tree. Syntax errors are caught by `tree`, so the message returned
// here comes from the conversion alone.
std::string value_error(std::string_view text) {
  auto r = json::from_value<api::ServerProfile>(tree(text));
  return r ? std::string("ok") : r.error().to_string();
}

}  // namespace

// Changing a default, a key or the order of the keys changes the golden text and has to be done
// there too.
TEST(ServerProfile, DefaultProfileIsWrittenAsTheGoldenText) {
  const std::string text = json::to_text(api::ServerProfile{});
  EXPECT_GOLDEN("profile_default.json", text);
  // The compact form puts no white space between tokens. Searching the whole text works only
  // because no default value contains a blank, tab or newline either.
  EXPECT_EQ(text.find_first_of(" \n\t"), std::string::npos);
  // The value form holds the same entries.
  EXPECT_EQ(json::to_tree(api::ServerProfile{}).size(), 18u);
  // A missing stream id is written as null; its key is not left out, and it counts among the 18
  // entries.
  EXPECT_TRUE(json::to_tree(api::ServerProfile{})["streamId"].is_null());
}

TEST(ServerProfile, EmptyObjectAndShortArraysReadAsTheDefault) {
  EXPECT_EQ(*json::from_text<api::ServerProfile>("{}"), api::ServerProfile{});
  EXPECT_EQ(*json::from_value<api::ServerProfile>(json::Value::object()), api::ServerProfile{});

  // In the array form the values are taken by position: the first is the id, the second the name.
  // Fields beyond the end of a short array keep their defaults.
  auto two = json::from_text<api::ServerProfile>(R"(["p1","Main"])");
  ASSERT_TRUE(two);
  api::ServerProfile expected;
  expected.id = "p1";
  expected.name = "Main";
  EXPECT_EQ(*two, expected);
}

// The values sit on edges where a reader or writer could lose something: quotes in the name,
// colons in the host, port 0 and text outside ASCII.
TEST(ServerProfile, ReadsEveryFieldAndRoundTrips) {
  api::ServerProfile p;
  p.id = "abc-1";
  p.name = "Home \"server\"";
  p.enabled = false;
  p.kind = api::ServerKind::Shoutcast2;
  p.host = "::1";
  p.port = 0;
  p.tls = true;
  p.mount = "/live";
  p.username = "dj";
  // The largest value 32 unsigned bits can hold; one more is refused, as the `bitrate` row of the
  // error table shows.
  p.stream_id = 4294967295u;
  p.format = "MP3";
  p.bitrate = 320;
  p.is_public = true;
  p.station_name = "St\xC3\xA4tion";
  p.description = "d";
  p.genre = "g";
  p.url = "https://example.org";
  // Set but empty, which must come back as an empty string and not as an absent value; the
  // comparison of whole profiles would notice the difference.
  p.listen_url = "";
  // Each layout goes through both readers, so four reads must give back the same profile.
  for (const auto& text : {json::to_text(p), json::to_pretty(p)}) {
    auto back = json::from_text<api::ServerProfile>(text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, p);
    EXPECT_EQ(*json::from_value<api::ServerProfile>(tree(text)), p);
  }
  // The second element is an empty object: inside a list, too, the missing keys take their
  // defaults and nothing carries over from the element before.
  auto list = json::from_text<std::vector<api::ServerProfile>>("[" + json::to_text(p) + ",{}]");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<api::ServerProfile>{p, api::ServerProfile{}}));
}

// The messages are compared in full, so wording and position are both part of what is fixed here.
TEST(ServerProfile, TextReaderErrors) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // A scalar of the wrong type is reported at its last character: in {"port":70000} the number
  // fills columns 9 to 13, so the column is 13. A null for `kind` is refused before it is read, at
  // column 9. A repeated key is reported at the end of its second occurrence, even when both
  // values agree. The long array has one element more than the 18 fields, and column 81 is where
  // that nineteenth element stands. Columns start again on each line.
  const Case cases[] = {
      {R"({"port":0})", "ok"},
      {R"({"port":"8000"})", "invalid type: string \"8000\", expected u16 at line 1 column 14"},
      {R"({"port":8000.5})", "invalid type: floating point `8000.5`, expected u16 at line 1 column 14"},
      {R"({"port":8e3})", "invalid type: floating point `8000.0`, expected u16 at line 1 column 11"},
      {R"({"port":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 13"},
      {R"({"port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 10"},
      {R"({"bitrate":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {R"({"streamId":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 14"},
      {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"enabled":null})", "invalid type: null, expected a boolean at line 1 column 15"},
      {R"({"kind":null})", "expected value at line 1 column 9"},
      {R"({"tls":1})", "invalid type: integer `1`, expected a boolean at line 1 column 8"},
      {R"({"kind":"Icecast"})",
       "unknown variant `Icecast`, expected one of `icecast`, `shoutcast1`, `shoutcast2` at line 1 column 17"},
      {R"({"kind":{"shoutcast1":null,"icecast":null}})", "expected value at line 1 column 26"},
      {R"({"id":"a","id":"a"})", "duplicate field `id` at line 1 column 14"},
      {R"("p")", "invalid type: string \"p\", expected struct ServerProfile at line 1 column 3"},
      {"null", "invalid type: null, expected struct ServerProfile at line 1 column 4"},
      {"7", "invalid type: integer `7`, expected struct ServerProfile at line 1 column 1"},
      {"true", "invalid type: boolean `true`, expected struct ServerProfile at line 1 column 4"},
      {R"(["","",true,"icecast","",8000,false,"","",null,"mp3",128,false,"","","","",null,1])",
       "trailing characters at line 1 column 81"},
      {"{\n  \"port\": 1,\n  \"mount\": 5\n}", "invalid type: integer `5`, expected a string at line 3 column 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error(c.text), c.error) << c.text;
}

// The tree keeps both entries of a repeated key, which is why the duplicate is still found at this
// stage and not lost in parsing.
TEST(ServerProfile, ValueReaderErrorsCarryNoPosition) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // An enumeration may be a string or a map with exactly one key, whose value must be null. No key
  // and two keys give the same message, and an empty map in place of the null is refused. Some
  // faults read differently than from text: a null `kind` says "expected string or map", and the
  // overlong array is reported by its length, 19.
  const Case cases[] = {
      {R"({"port":"8000"})", "invalid type: string \"8000\", expected u16"},
      {R"({"port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"bitrate":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"name":null})", "invalid type: null, expected a string"},
      {R"({"id":"a","id":"b"})", "duplicate field `id`"},
      {R"({"kind":"Icecast"})", "unknown variant `Icecast`, expected one of `icecast`, `shoutcast1`, `shoutcast2`"},
      {R"({"kind":3})", "invalid type: integer `3`, expected string or map"},
      {R"({"kind":null})", "invalid type: null, expected string or map"},
      {R"({"kind":["icecast"]})", "invalid type: sequence, expected string or map"},
      {R"({"kind":{}})", "invalid value: map, expected map with a single key"},
      {R"({"kind":{"icecast":null,"shoutcast1":null}})", "invalid value: map, expected map with a single key"},
      {R"({"kind":{"icecast":{}}})", "invalid type: map, expected unit"},
      {R"("p")", "invalid type: string \"p\", expected struct ServerProfile"},
      {R"(["","",true,"icecast","",8000,false,"","",null,"mp3",128,false,"","","","",null,1])",
       "invalid length 19, expected fewer elements in array"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error(c.text), c.error) << c.text;
}

// Unknown keys are skipped together with whatever is nested in them, so a profile that carries
// extra entries still loads.
TEST(ServerProfile, NullableFieldsKindFormsAndSkippedKeys) {
  auto p = json::from_text<api::ServerProfile>(
      R"({"password":{"nested":[1,{"x":null}]},"streamId":null,"listenUrl":null,"kind":{"shoutcast2":null},)"
      R"("other":[[]],"name":"N"})");
  ASSERT_TRUE(p) << p.error().to_string();
  // Null is accepted for the two optional fields and leaves them absent, whereas `name`, `enabled`
  // and `port` have no such state.
  EXPECT_FALSE(p->stream_id);
  EXPECT_FALSE(p->listen_url);
  EXPECT_EQ(p->kind, api::ServerKind::Shoutcast2);
  EXPECT_EQ(p->name, "N");

  auto v = json::from_value<api::ServerProfile>(tree(R"({"kind":{"shoutcast1":null},"streamId":7})"));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->kind, api::ServerKind::Shoutcast1);
  EXPECT_EQ(v->stream_id, 7u);
}

TEST(ServerProfile, ModeReadsLikeAServerKind) {
  EXPECT_EQ(*json::from_text<api::Mode>(R"("standalone")"), api::Mode::Standalone);
  EXPECT_EQ(*json::from_text<api::Mode>(R"({"kestrun":null})"), api::Mode::Kestrun);
  // With two variants the message joins them with "or"; the three server kinds are listed after
  // "expected one of".
  EXPECT_EQ(json::from_text<api::Mode>(R"("Kestrun")").error().to_string(),
            "unknown variant `Kestrun`, expected `kestrun` or `standalone` at line 1 column 9");
  auto none = json::from_text<std::optional<api::Mode>>("null");
  // Two layers: this checks that reading succeeded, the next line that the optional inside is
  // empty.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(json::to_text(std::optional<api::Mode>{}), "null");
  EXPECT_EQ(json::to_text(std::optional<api::Mode>{api::Mode::Standalone}), R"("standalone")");
  // The enumerator's own spelling, not the lower-case word used in JSON.
  EXPECT_EQ(json::variant_name(api::Mode::Standalone), "Standalone");
}

// A listen address that is not blank wins over everything else; otherwise the address is built
// from the host, port and kind, and there is none when the host is blank or the port is 0.
TEST(ServerProfile, EffectiveListenUrl) {
  struct Case {
    std::string_view what;
    api::ServerKind kind;
    std::string host;
    std::uint16_t port;
    bool tls;
    std::string mount;
    std::optional<std::uint32_t> stream_id;
    std::optional<std::string> listen_url;
    std::optional<std::string> expected;
  };
  using K = api::ServerKind;
  const auto none = std::nullopt;
  // Built addresses end by kind: Icecast appends the mount as stored, even without its slash;
  // Shoutcast 1 ignores the mount and appends "/;"; Shoutcast 2 appends the stream number, with 1
  // standing in for a missing id or 0. An IPv6 host gets brackets. A given listen address is only
  // trimmed, so it works with no host and port 0, and "not a url" passes through. Trimming removes
  // Unicode blanks such as the bytes C2 A0 and E3 80 80, but keeps the stray FF and the cut-off E3
  // 80.
  const Case cases[] = {
      {"icecast", K::Icecast, "radio.example", 8000, false, "/live", none, none, "http://radio.example:8000/live"},
      {"mount as stored", K::Icecast, "radio.example", 8000, false, "live", none, none, "http://radio.example:8000live"},
      {"tls", K::Icecast, "radio.example", 443, true, "/a", none, none, "https://radio.example:443/a"},
      {"ipv6", K::Icecast, "2001:db8::1", 8000, false, "/a", none, none, "http://[2001:db8::1]:8000/a"},
      {"shoutcast1", K::Shoutcast1, "h", 8000, false, "/ignored", 5, none, "http://h:8000/;"},
      {"sc2 no id", K::Shoutcast2, "h", 8000, false, "", none, none, "http://h:8000/stream/1/"},
      {"sc2 id 0", K::Shoutcast2, "h", 8000, false, "", 0, none, "http://h:8000/stream/1/"},
      {"sc2 id 7", K::Shoutcast2, "h", 8000, false, "", 7, none, "http://h:8000/stream/7/"},
      {"host kept untrimmed", K::Shoutcast1, " h", 80, false, "", none, none, "http:// h:80/;"},
      {"empty host", K::Icecast, "", 8000, false, "/a", none, none, none},
      {"blank host", K::Icecast, " \t\xC2\xA0", 8000, false, "/a", none, none, none},
      {"port 0", K::Icecast, "h", 0, false, "/a", none, none, none},
      {"blank listen url", K::Icecast, "h", 8000, false, "/a", none, "  \t", "http://h:8000/a"},
      {"empty listen url", K::Icecast, "h", 8000, false, "/a", none, "", "http://h:8000/a"},
      {"listen url trimmed", K::Icecast, "", 0, false, "", none, " \xE3\x80\x80http://x/y\n ", "http://x/y"},
      {"listen url not checked", K::Shoutcast2, "h", 8000, true, "", 3, "not a url", "not a url"},
      {"listen url bytes kept", K::Icecast, "h", 80, false, "", none, "\xC2\xA0\xFFx\xE3\x80 \n", "\xFFx\xE3\x80"},
  };
  for (const auto& c : cases) {
    // A new profile for each row, so nothing is left over from the row before.
    api::ServerProfile p;
    p.kind = c.kind;
    p.host = c.host;
    p.port = c.port;
    p.tls = c.tls;
    p.mount = c.mount;
    p.stream_id = c.stream_id;
    p.listen_url = c.listen_url;
    EXPECT_EQ(p.effective_listen_url(), c.expected) << c.what;
  }
}

TEST(ServerProfile, StreamableAndEquality) {
  struct Case {
    std::string_view format;
    bool streamable;
  };
  // Letter case is ignored, but blanks are not trimmed: "Mp3" is accepted and "mp3 " is not.
  const Case cases[] = {{"mp3", true},   {"MP3", true},  {"Mp3", true}, {"mp3 ", false},
                        {" mp3", false}, {"mpeg", false}, {"", false},   {"aac", false}};
  for (const auto& c : cases) {
    api::ServerProfile p;
    p.format = std::string(c.format);
    EXPECT_EQ(p.streamable(), c.streamable) << "'" << c.format << "'";
  }

  api::ServerProfile a;
  api::ServerProfile b;
  b.listen_url = "";
  // An absent and an empty listen address lead to the same effective address, yet the profiles
  // count as different.
  EXPECT_NE(a, b);
  const std::vector<api::ServerProfile> stored{b};
  // `contains` looks for an equal profile, not for one with the same id: a changed host alone, as
  // in `c`, is enough for no match.
  EXPECT_TRUE(api::contains(stored, b));
  EXPECT_FALSE(api::contains(stored, a));
  api::ServerProfile c = b;
  c.host = "H";
  EXPECT_FALSE(api::contains(stored, c));
}
