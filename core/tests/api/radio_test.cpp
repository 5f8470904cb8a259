/*
 * Pins the JSON forms of the small records around a radio, and the conversion of a backend stream
 * into the form used by the application. Reading is checked along two paths: straight from text,
 * and from a buffered tree as the state file does it, which accepts slightly different input and
 * places its errors elsewhere. The enumerations differ in how they treat a word they do not know:
 * a role is refused, while a handover's state or part falls back to a catch-all value. Writing,
 * the stream conversion and equality follow, with exact texts and whole records compared.
 */
#include "api/radio.hpp"
#include "backend/records_stream.hpp"
#include "json/json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace api = kestrun_broadcaster_core::api;
namespace backend = kestrun_broadcaster_core::backend;
namespace json = kestrun_broadcaster_core::json;

namespace {

// A template so that each record type yields a plain function of the same signature, which the
// error table stores as a pointer in its rows.
template <typename T>
std::string text_error(std::string_view text) {
  auto r = json::from_text<T>(text);
  return r ? std::string("ok") : r.error().to_string();
}

// Reads the value of the single key of `text` the way "state.json" reads its
// role keys: collected into a buffered tree first, positioned after the whole.
template <typename T>
std::string buffered_read(std::string_view text, T& out) {
  // A syntax error gets the prefix "parse: ", so it cannot be mistaken for a message of the reader
  // under test.
  auto doc = json::parse(text);
  if (!doc) return "parse: " + doc.error().to_string();
  const json::Reader r = json::Reader(*doc).buffered(doc->root());
  // Takes the first member without looking at its key, so `text` must be an object with at least
  // one entry. The value goes into the caller's `out`, which lets a test set it to something else
  // beforehand and see it change.
  auto s = json::read(r, doc->root().members().front().value, out);
  return s ? std::string("ok") : s.error().to_string();
}

}  // namespace

// Each row names the type to read, the input and the full message. "ok" marks input that must be
// accepted next to its refused neighbour, such as port 65535 beside 65536.
TEST(RadioRecords, ReaderErrorsNameTheFaultAndItsPosition) {
  struct Case {
    std::string (*read)(std::string_view);
    std::string_view text;
    std::string_view error;
  };
  // A missing field is noticed at the closing brace, a duplicate at the end of the second key. A
  // wrong scalar is reported at its last character, but a wrong map before its opening brace:
  // {"standby":{}} gives column 11, the colon, and an object read as a list gives column 0. For
  // the enumerations, a value that is neither string nor map fails as "expected value" at column
  // 1. The two handover types forgive unknown words only, not a null or an empty map.
  const Case cases[] = {
      {text_error<api::RadioRef>, R"({"codename":"r1"})", "ok"},
      {text_error<api::RadioRef>, R"({"name":"Radio"})", "missing field `codename` at line 1 column 16"},
      {text_error<api::ChannelRef>, R"({"name":"News"})", "missing field `slug` at line 1 column 15"},
      {text_error<api::ChannelRef>, R"({"slug":"a","slug":"a"})", "duplicate field `slug` at line 1 column 18"},
      {text_error<api::TargetInfo>, R"({"tls":true,"tls":false})", "duplicate field `tls` at line 1 column 17"},
      {text_error<api::RadioRef>, "null", "invalid type: null, expected struct RadioRef at line 1 column 4"},
      {text_error<api::ChannelRef>, R"("news")",
       "invalid type: string \"news\", expected struct ChannelRef at line 1 column 6"},
      {text_error<api::TargetInfo>, "true",
       "invalid type: boolean `true`, expected struct TargetInfo at line 1 column 4"},
      {text_error<api::RadioRef>, "[]", "invalid length 0, expected struct RadioRef with 2 elements at line 1 column 2"},
      {text_error<api::ChannelRef>, "[]",
       "invalid length 0, expected struct ChannelRef with 2 elements at line 1 column 2"},
      {text_error<api::ChannelRef>, R"(["a","b","c"])", "trailing characters at line 1 column 10"},
      {text_error<api::RadioRef>, R"({"codename":5})", "invalid type: integer `5`, expected a string at line 1 column 13"},
      {text_error<api::RadioRef>, R"({"codename":"r","name":null})",
       "invalid type: null, expected a string at line 1 column 27"},
      {text_error<api::TargetInfo>, R"({"port":65535})", "ok"},
      {text_error<api::TargetInfo>, R"({"port":65536})",
       "invalid value: integer `65536`, expected u16 at line 1 column 13"},
      {text_error<api::TargetInfo>, R"({"port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 10"},
      {text_error<api::TargetInfo>, R"({"port":80.0})",
       "invalid type: floating point `80.0`, expected u16 at line 1 column 12"},
      {text_error<api::TargetInfo>, R"({"port":1e3})",
       "invalid type: floating point `1000.0`, expected u16 at line 1 column 11"},
      {text_error<api::TargetInfo>, R"({"port":"80"})",
       "invalid type: string \"80\", expected u16 at line 1 column 12"},
      {text_error<api::TargetInfo>, R"({"tls":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 12"},
      {text_error<api::TargetInfo>, R"({"tls":null})", "invalid type: null, expected a boolean at line 1 column 11"},
      {text_error<std::vector<api::TargetInfo>>, R"({"name":"t"})",
       "invalid type: map, expected a sequence at line 1 column 0"},
      // One bad element fails the whole list.
      {text_error<std::vector<api::RadioRef>>, R"([{"codename":"a"},{"name":"b"}])",
       "missing field `codename` at line 1 column 30"},
      {text_error<api::RadioRef>, "{\n  \"codename\": \"r\",\n  \"name\": 1\n}",
       "invalid type: integer `1`, expected a string at line 3 column 11"},
      {text_error<api::Role>, R"("on_air")", "ok"},
      {text_error<api::Role>, R"("ON_AIR")", "unknown variant `ON_AIR`, expected `on_air` or `standby` at line 1 column 8"},
      {text_error<api::Role>, R"({"live":null})",
       "unknown variant `live`, expected `on_air` or `standby` at line 1 column 7"},
      {text_error<api::Role>, R"({"standby":{}})", "invalid type: map, expected unit at line 1 column 11"},
      {text_error<api::Role>, R"({"standby":1})", "invalid type: integer `1`, expected unit at line 1 column 12"},
      {text_error<api::Role>, "null", "expected value at line 1 column 1"},
      {text_error<api::Role>, "1", "expected value at line 1 column 1"},
      {text_error<api::Role>, "false", "expected value at line 1 column 1"},
      {text_error<api::Role>, R"(["standby"])", "expected value at line 1 column 1"},
      {text_error<api::Role>, "{}", "expected value at line 1 column 2"},
      {text_error<api::Role>, R"({"standby":null,"on_air":null})", "expected value at line 1 column 15"},
      {text_error<api::TransitionState>, "null", "expected value at line 1 column 1"},
      {text_error<api::TransitionPart>, "{}", "expected value at line 1 column 2"},
  };
  // The input is printed on failure, since the rows carry no other name.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.text;
}

TEST(RadioRecords, ReadsDefaultsSkipsUnknownKeysAndTakesTheArrayForm) {
  // Only `codename` is required; a missing name reads as the empty string.
  auto radio = json::from_text<api::RadioRef>(R"({"codename":"r1"})");
  ASSERT_TRUE(radio);
  EXPECT_EQ(*radio, (api::RadioRef{"r1", ""}));

  // Unknown keys may stand before and after the known ones and hold nested values. The escape in
  // the name is decoded, so the string holds the two UTF-8 bytes C3 A9.
  auto channel = json::from_text<api::ChannelRef>(
      R"({"extra":{"a":[1,{"b":null}],"c":"d"},"slug":"news","name":"N\u00e9ws","more":[[],{}]})");
  ASSERT_TRUE(channel) << channel.error().to_string();
  EXPECT_EQ(*channel, (api::ChannelRef{"news", "N\xC3\xA9ws"}));

  // Unlike the other two records this one has no required key, so an empty object gives empty
  // strings, port 0 and no TLS.
  auto target = json::from_text<api::TargetInfo>("{}");
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, (api::TargetInfo{"", "", 0, false}));

  // By position, one element is enough here because it fills the required `codename`. An empty
  // array is refused, as the error table shows.
  auto short_form = json::from_text<api::RadioRef>(R"(["r2"])");
  ASSERT_TRUE(short_form);
  EXPECT_EQ(*short_form, (api::RadioRef{"r2", ""}));

  auto none = json::from_text<std::optional<api::RadioRef>>("null");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// A handover word this code does not know must not make the surrounding record unreadable, so it
// maps to `Unknown` or `Other` instead of failing.
TEST(RadioRecords, EnumerationTextReadersKeepUnknownHandoverValues) {
  struct Case {
    std::string_view text;
    api::TransitionState state;
  };
  // The match is exact in letter case: "Requested" is as unknown as "paused". The map form follows
  // the same rule, so {"paused":null} is accepted too.
  const Case states[] = {
      {R"("requested")", api::TransitionState::Requested}, {R"("released")", api::TransitionState::Released},
      {R"("completed")", api::TransitionState::Completed}, {R"("failed")", api::TransitionState::Failed},
      {R"("cancelled")", api::TransitionState::Cancelled}, {R"("unknown")", api::TransitionState::Unknown},
      {R"("paused")", api::TransitionState::Unknown},      {R"("Requested")", api::TransitionState::Unknown},
      {R"({"failed":null})", api::TransitionState::Failed}, {R"({"paused":null})", api::TransitionState::Unknown},
  };
  for (const auto& c : states) {
    auto r = json::from_text<api::TransitionState>(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.state) << c.text;
  }
  // The original word is not kept: "paused" is written back as "unknown", so reading and writing
  // such a value changes the text.
  EXPECT_EQ(json::to_text(*json::from_text<api::TransitionState>(R"("paused")")), R"("unknown")");

  struct PartCase {
    std::string_view text;
    api::TransitionPart part;
  };
  // "other" is a word of its own and also the target for unknown ones, so the two cannot be told
  // apart after reading.
  const PartCase parts[] = {
      {R"("release")", api::TransitionPart::Release}, {R"("take")", api::TransitionPart::Take},
      {R"("other")", api::TransitionPart::Other},     {R"("watch")", api::TransitionPart::Other},
      {R"("TAKE")", api::TransitionPart::Other},      {R"({"take":null})", api::TransitionPart::Take},
  };
  for (const auto& c : parts) {
    auto r = json::from_text<api::TransitionPart>(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.part) << c.text;
  }
  EXPECT_EQ(json::to_text(*json::from_text<api::TransitionPart>(R"("watch")")), R"("other")");

  // The map form works for a role as well, but with known names only.
  EXPECT_EQ(*json::from_text<api::Role>(R"({"standby":null})"), api::Role::Standby);
  EXPECT_EQ(json::to_text(std::vector<api::Role>{api::Role::OnAir, api::Role::Standby}), R"(["on_air","standby"])");
  // Log fields show the variant, not the JSON text.
  EXPECT_EQ(json::variant_name(api::Role::OnAir), "OnAir");
}

// In the buffered form the value is complete before it is converted, so its rules differ a little
// from those of the text reader.
TEST(RadioRecords, EnumerationsFromTheBufferedTreeOfTheStateFile) {
  api::Role role = api::Role::OnAir;
  EXPECT_EQ(buffered_read(R"({"role":"standby"})", role), "ok");
  EXPECT_EQ(role, api::Role::Standby);
  // Reset before each read; otherwise the value left by the previous success would let a read that
  // stores nothing pass.
  role = api::Role::OnAir;
  // The escape stands for the letter "a", so the comparison must use the decoded string and not
  // the bytes of the file.
  EXPECT_EQ(buffered_read(R"({"role":"st\u0061ndby"})", role), "ok");
  EXPECT_EQ(role, api::Role::Standby);
  role = api::Role::OnAir;
  // An empty map counts as "no content" here, although the direct text reader refuses
  // {"standby":{}}.
  EXPECT_EQ(buffered_read(R"({"role":{"standby":{}}})", role), "ok");
  EXPECT_EQ(role, api::Role::Standby);
  role = api::Role::Standby;
  EXPECT_EQ(buffered_read(R"({"role":{"on_air":null}})", role), "ok");
  EXPECT_EQ(role, api::Role::OnAir);

  api::TransitionState state = api::TransitionState::Requested;
  // Both leniencies together: an unknown word in the map form, with an empty map in place of null.
  EXPECT_EQ(buffered_read(R"({"state":{"paused":{}}})", state), "ok");
  EXPECT_EQ(state, api::TransitionState::Unknown);

  // Starts out filled, so the test shows that null clears an earlier value and does not merely
  // leave it alone.
  std::optional<api::TransitionPart> part = api::TransitionPart::Take;
  EXPECT_EQ(buffered_read(R"({"your_part":null})", part), "ok");
  EXPECT_FALSE(part);
  EXPECT_EQ(buffered_read(R"({"your_part":"watch"})", part), "ok");
  EXPECT_EQ(part, api::TransitionPart::Other);

  // Every message stands after the buffered value as a whole.
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // The column is the end of the outer object, whatever the fault: {"role":1} is ten characters
  // long and fails at column 10. A null or a number is now told "expected string or map", where
  // the direct reader says "expected value". A map with content, such as {"a":1}, is still refused
  // as the unit.
  const Case cases[] = {
      {R"({"role":1})", "invalid type: integer `1`, expected string or map at line 1 column 10"},
      {R"({"role":null})", "invalid type: null, expected string or map at line 1 column 13"},
      {R"({"role":[]})", "invalid type: sequence, expected string or map at line 1 column 11"},
      {R"({"role":{}})", "invalid value: map, expected map with a single key at line 1 column 11"},
      {R"({"role":{"on_air":null,"standby":null}})",
       "invalid value: map, expected map with a single key at line 1 column 39"},
      {R"({"role":{"standby":1}})", "invalid type: integer `1`, expected unit at line 1 column 22"},
      {R"({"role":{"standby":{"a":1}}})", "invalid type: map, expected unit at line 1 column 28"},
      {R"({"role":"live"})", "unknown variant `live`, expected `on_air` or `standby` at line 1 column 15"},
  };
  for (const auto& c : cases) {
    api::Role r = api::Role::Standby;
    EXPECT_EQ(buffered_read(c.text, r), c.error) << c.text;
  }
  // Falling back to `Unknown` covers unknown words only; a number is still an error.
  api::TransitionState s{};
  EXPECT_EQ(buffered_read(R"({"state":2.5})", s),
            "invalid type: floating point `2.5`, expected string or map at line 1 column 13");
}

// The texts are compared exactly, so the order of the keys is fixed along with their names.
TEST(RadioRecords, WritesEveryKeyInOrder) {
  EXPECT_EQ(json::to_text(api::RadioRef{"r1", "Radio \"One\""}), R"({"codename":"r1","name":"Radio \"One\""})");
  EXPECT_EQ(json::to_text(api::ChannelRef{"news", ""}), R"({"slug":"news","name":""})");
  EXPECT_EQ(json::to_text(api::TargetInfo{"main", "stream.example.org", 8443, true}),
            R"({"name":"main","host":"stream.example.org","port":8443,"tls":true})");
  EXPECT_EQ(json::to_pretty(api::ChannelRef{"a", "b"}), "{\n  \"slug\": \"a\",\n  \"name\": \"b\"\n}");

  // The negative id shows that stream ids are signed.
  const api::StreamInfo stream{-7, "Main", "/live", 128, "mp3", true};
  EXPECT_EQ(json::to_text(stream),
            R"({"id":-7,"name":"Main","mount":"/live","bitrate":128,"format":"mp3","supported":true})");

  // A missing part is written as null under its key, not left out.
  EXPECT_EQ(json::to_text(api::TransitionStatus{"t1", api::TransitionState::Released, std::nullopt}),
            R"({"id":"t1","state":"released","yourPart":null})");
  const api::TransitionStatus taking{"t2", api::TransitionState::Unknown, api::TransitionPart::Take};
  EXPECT_EQ(json::to_text(taking), R"({"id":"t2","state":"unknown","yourPart":"take"})");
  // Looks the same as the direct text only because these three keys are already in alphabetical
  // order.
  EXPECT_EQ(json::to_tree(taking).dump(), R"({"id":"t2","state":"unknown","yourPart":"take"})");
  // The tree lists its keys alphabetically, so "bitrate" comes first here, while direct writing
  // keeps "id" first. Code that compares texts must not mix the two.
  EXPECT_EQ(json::to_tree(stream).dump(),
            R"({"bitrate":128,"format":"mp3","id":-7,"mount":"/live","name":"Main","supported":true})");

  // What is written reads back the same.
  const std::vector<api::TargetInfo> targets{{"a", "h1", 1, false}, {"b", "h2", 65535, true}};
  // Goes through the indented form, with 65535 as the largest possible port.
  EXPECT_EQ(*json::from_text<std::vector<api::TargetInfo>>(json::to_pretty(targets)), targets);
}

// `supported` in the result needs both: the backend's own flag and a format equal to "mp3" apart
// from letter case.
TEST(RadioRecords, StreamInfoFromWireSendsOnlyMp3) {
  struct Case {
    std::string_view format;
    bool supported;
    bool expected;
  };
  // Neither condition is enough alone: "mp3" with the flag off gives false, and so does "aac" with
  // it on. Blanks are not trimmed, and a mere beginning such as "mp" does not match.
  const Case cases[] = {
      {"mp3", true, true},   {"MP3", true, true},   {"Mp3", true, true},   {"mp3", false, false},
      {"MP3", false, false}, {"aac", true, false},  {" mp3", true, false}, {"mp3 ", true, false},
      {"mpeg", true, false}, {"mp", true, false},   {"", true, false},
  };
  for (const auto& c : cases) {
    const backend::StreamWire wire{42, "Main", "/live", 192, std::string(c.format), c.supported};
    const auto info = api::StreamInfo::from(wire);
    EXPECT_EQ(info.supported, c.expected) << "'" << c.format << "' " << c.supported;
    // The format keeps the backend's spelling; ignoring case affects only the flag.
    EXPECT_EQ(info.format, c.format);
  }

  const backend::StreamWire wire{-5, "Low", "/low.mp3", 64, "MP3", true};
  // Compares the whole record, so a field that is swapped or not carried over shows up.
  EXPECT_EQ(api::StreamInfo::from(wire), (api::StreamInfo{-5, "Low", "/low.mp3", 64, "MP3", true}));

  // The unsupported stream stays in the list, in its place and with the flag off, so the result
  // has as many entries as the input.
  const std::vector<backend::StreamWire> wires{{1, "a", "/a", 128, "mp3", true}, {2, "b", "/b", 96, "ogg", true}};
  const auto infos = api::StreamInfo::from_list(wires);
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].id, 1);
  EXPECT_TRUE(infos[0].supported);
  EXPECT_EQ(infos[1].id, 2);
  EXPECT_FALSE(infos[1].supported);
}

TEST(RadioRecords, EqualityCountsOrderAndLetterCase) {
  const api::TargetInfo a{"a", "host.example", 8000, false};
  const api::TargetInfo b{"b", "other.example", 8000, false};
  // Lists of the same records in another order are different, so a mere reordering counts as a
  // change.
  EXPECT_NE((std::vector<api::TargetInfo>{a, b}), (std::vector<api::TargetInfo>{b, a}));
  EXPECT_EQ((std::vector<api::TargetInfo>{a, b}), (std::vector<api::TargetInfo>{a, b}));
  // Host names are compared byte for byte, without folding letter case as DNS would.
  EXPECT_NE(a, (api::TargetInfo{"a", "Host.example", 8000, false}));
  // No radio at all is not the same as a radio whose fields are all empty.
  EXPECT_NE(std::optional<api::RadioRef>{}, std::optional<api::RadioRef>(api::RadioRef{}));
  // Likewise, having no part in a handover differs from having one that was not recognised.
  EXPECT_NE((api::TransitionStatus{"t", api::TransitionState::Unknown, std::nullopt}),
            (api::TransitionStatus{"t", api::TransitionState::Unknown, api::TransitionPart::Other}));
}
