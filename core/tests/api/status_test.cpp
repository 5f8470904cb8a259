/*
 * Pins the JSON forms of the status records and the reading of the loudness settings. Most tests
 * build a record, write it with to_text or to_tree and compare the whole result, so a renamed,
 * moved or dropped key shows up at once. Loudness settings also go the other way, from text or
 * from a built tree, with defaults filled in and error messages held to the exact column. The
 * final test covers equality, including NaN, signed zero and absent against empty texts.
 */
#include "api/status.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace api = kestrun_broadcaster_core::api;
namespace json = kestrun_broadcaster_core::json;

namespace {

// NaN is unequal even to itself, so tests using it compare the written form or expect inequality.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Reads a loudness record and writes it back, so a single string comparison covers every field,
// defaulted ones included. A failed read gives "error: " and the reader's message, which lets good
// and bad inputs share one table.
std::string loudness_read(std::string_view text) {
  auto r = json::from_text<api::LoudnessStatus>(text);
  if (!r) return "error: " + r.error().to_string();
  return json::to_text(*r);
}

}  // namespace

TEST(StatusRecords, LevelsTextForm) {
  // Both slots of each pair start at -120.0, while the unset loudness is null. Whole floats keep
  // their ".0", which tells a reader they are not integers.
  EXPECT_EQ(json::to_text(api::Levels{}),
            R"({"rmsDb":[-120.0,-120.0],"peakDb":[-120.0,-120.0],"gainReductionDb":0.0,"loudnessLufs":null,"agcGainDb":0.0})");

  api::Levels l;
  l.rms_db = {-18.5f, -19.25f};
  // Null replaces just the bad slot; the pair keeps its two entries, so positions stay meaningful.
  l.peak_db = {-3.0f, kNaN};
  l.gain_reduction_db = kNaN;
  l.loudness_lufs = -16.0f;
  l.agc_gain_db = std::numeric_limits<float>::infinity();
  // Non-finite floats become null even where the field is not optional.
  EXPECT_EQ(json::to_text(l),
            R"({"rmsDb":[-18.5,-19.25],"peakDb":[-3.0,null],"gainReductionDb":null,"loudnessLufs":-16.0,"agcGainDb":null})");
}

TEST(StatusRecords, LevelsValueFormWidensFloatsExactly) {
  api::Levels l;
  l.rms_db = {0.1f, -120.0f};
  l.loudness_lufs = 0.1f;
  const auto tree = json::to_tree(l);
  EXPECT_EQ(tree.at("rmsDb").at(0).get<double>(), 0.10000000149011612);
  EXPECT_EQ(tree.at("rmsDb").at(1).get<double>(), -120.0);
  EXPECT_TRUE(tree.at("loudnessLufs").is_number_float());
  // -120.0 is a whole number but must stay a float in the tree rather than turn into an integer.
  EXPECT_TRUE(tree.at("peakDb").at(0).is_number_float());
  // Keys sorted, every key present.
  EXPECT_EQ(tree.dump(),
            R"({"agcGainDb":0.0,"gainReductionDb":0.0,"loudnessLufs":0.10000000149011612,)"
            R"("peakDb":[-120.0,-120.0],"rmsDb":[0.10000000149011612,-120.0]})");

  // An unset option and a NaN both end up as null, so a reader of the tree cannot tell them apart.
  l.loudness_lufs.reset();
  l.gain_reduction_db = kNaN;
  const auto tree2 = json::to_tree(l);
  EXPECT_TRUE(tree2.at("loudnessLufs").is_null());
  EXPECT_TRUE(tree2.at("gainReductionDb").is_null());
}

TEST(StatusRecords, TextForms) {
  // The texts are built while the table is filled; the name is printed on a mismatch to show which
  // row failed.
  struct Case {
    std::string name;
    std::string actual;
    std::string_view expected;
  };
  api::SinkStatus idle;
  idle.stream_id = -7;
  idle.stream_name = "Main \"HQ\"";
  idle.mount = "/live";
  idle.bitrate = 128;
  idle.target = "ràdio";
  idle.bytes_sent = 5'000'000'000ULL;  // above 2^32: a plain integer

  // A copy of idle, so the two expected texts differ just in the fields set here. Between them
  // they show the optional fields both as null and filled.
  api::SinkStatus failed = idle;
  failed.state = api::SinkState::AuthFailed;
  failed.error_code = "auth";
  failed.error = "bad password";
  failed.since = "2025-03-01T18:04:09Z";
  failed.reconnects = 3;
  failed.profile_id = "p1";
  failed.listen_url = "http://h:8000/live";

  api::InputStatus opening;
  opening.device = "loopback:Speakers";
  opening.state = api::InputState::Opening;
  opening.error = "gone";
  opening.error_code = "device_unavailable";

  api::InputDeviceInfo dev;
  dev.name = "app:Player";
  dev.sample_rate = 48000;
  dev.kind = api::InputDeviceKind::Application;

  api::TitleStatus title;
  title.current = "Song";
  title.source = api::TitleSource::NowPlayingFile;
  title.nowplaying_file = "/tmp/np.txt";

  api::BackendStatus backend;
  backend.url = "https://api.example";
  backend.unreachable_since = "2025-03-01T18:04:09Z";
  backend.last_error = api::CoreError::no_config();

  // Differs from backend in the error and the revoked flag: this error carries a text, so its
  // "detail" key appears.
  api::BackendStatus backend2 = backend;
  backend2.last_error = api::CoreError::backend_unreachable("timed out");
  backend2.revoked = true;

  api::ConnectionTest test;
  test.ok = true;
  test.detail = "accepted";
  test.elapsed_ms = 1234;

  // The rows for default records matter most to clients: absent values keep their keys and show
  // null, so the set of keys does not depend on the state. The nested error is the exception, as
  // its row says.
  const Case cases[] = {
      {"input default", json::to_text(api::InputStatus{}),
       R"({"device":null,"state":"none","error":null,"errorCode":null})"},
      {"input opening", json::to_text(opening),
       R"({"device":"loopback:Speakers","state":"opening","error":"gone","errorCode":"device_unavailable"})"},
      {"sink idle", json::to_text(idle),
       R"({"streamId":-7,"streamName":"Main \"HQ\"","mount":"/live","bitrate":128,"target":"ràdio","state":"idle",)"
       R"("errorCode":null,"error":null,"since":null,"bytesSent":5000000000,"reconnects":0,"profileId":null,"listenUrl":null})"},
      {"sink failed", json::to_text(failed),
       R"({"streamId":-7,"streamName":"Main \"HQ\"","mount":"/live","bitrate":128,"target":"ràdio","state":"auth_failed",)"
       R"("errorCode":"auth","error":"bad password","since":"2025-03-01T18:04:09Z","bytesSent":5000000000,"reconnects":3,)"
       R"("profileId":"p1","listenUrl":"http://h:8000/live"})"},
      {"device list", json::to_text(std::vector<api::InputDeviceInfo>{dev}),
       R"([{"name":"app:Player","isDefault":false,"sampleRate":48000,"channels":null,"kind":"application"}])"},
      {"empty device list", json::to_text(std::vector<api::InputDeviceInfo>{}), "[]"},
      {"loudness default", json::to_text(api::LoudnessStatus{}),
       R"({"enabled":false,"targetLufs":-16.0,"maxGainDb":12.0})"},
      {"title", json::to_text(title),
       R"({"current":"Song","source":"now_playing_file","manual":null,"nowplayingFile":"/tmp/np.txt","programme":null})"},
      {"title default", json::to_text(api::TitleStatus{}),
       R"({"current":null,"source":"none","manual":null,"nowplayingFile":null,"programme":null})"},
      // A nested error without a text has no "detail" key at all.
      {"backend", json::to_text(backend),
       R"({"url":"https://api.example","reachable":false,"lastOk":null,"unreachableSince":"2025-03-01T18:04:09Z",)"
       R"("lastError":{"code":"no_config"},"revoked":false})"},
      {"backend text error", json::to_text(backend2),
       R"({"url":"https://api.example","reachable":false,"lastOk":null,"unreachableSince":"2025-03-01T18:04:09Z",)"
       R"("lastError":{"code":"backend_unreachable","detail":"timed out"},"revoked":true})"},
      {"backend default", json::to_text(api::BackendStatus{}),
       R"({"url":"","reachable":false,"lastOk":null,"unreachableSince":null,"lastError":null,"revoked":false})"},
      {"warning", json::to_text(api::Warning{api::WarningCode::SecretsFile, "keychain locked"}),
       R"({"code":"secrets_file","detail":"keychain locked"})"},
      {"connection test", json::to_text(test),
       R"({"ok":true,"errorCode":null,"detail":"accepted","server":null,"elapsedMs":1234})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

TEST(StatusRecords, EnumerationTextsAndVariantNames) {
  // Writing a list puts every text into one comparison. The order is that of the list here, not of
  // the enumeration's declaration.
  EXPECT_EQ(json::to_text(std::vector<api::SinkState>{
                api::SinkState::Connected, api::SinkState::Connecting, api::SinkState::AuthFailed,
                api::SinkState::MountBusy, api::SinkState::Unreachable, api::SinkState::Error, api::SinkState::Idle,
                api::SinkState::Unsupported}),
            R"(["connected","connecting","auth_failed","mount_busy","unreachable","error","idle","unsupported"])");
  EXPECT_EQ(json::to_text(std::vector<api::InputState>{api::InputState::Ok, api::InputState::Lost,
                                                       api::InputState::Opening, api::InputState::None}),
            R"(["ok","lost","opening","none"])");
  EXPECT_EQ(json::to_text(std::vector<api::TitleSource>{api::TitleSource::Manual, api::TitleSource::NowPlayingFile,
                                                        api::TitleSource::Programme, api::TitleSource::None}),
            R"(["manual","now_playing_file","programme","none"])");
  EXPECT_EQ(json::to_text(std::vector<api::InputDeviceKind>{api::InputDeviceKind::Input,
                                                            api::InputDeviceKind::Loopback,
                                                            api::InputDeviceKind::Application}),
            R"(["input","loopback","application"])");
  // Log fields use the variant's name.
  EXPECT_EQ(json::variant_name(api::SinkState::MountBusy), "MountBusy");
  // The name keeps the C++ spelling "NowPlayingFile", where the JSON form of the same value is
  // "now_playing_file".
  EXPECT_EQ(json::variant_name(api::TitleSource::NowPlayingFile), "NowPlayingFile");
  EXPECT_EQ(json::variant_name(api::InputState::None), "None");
}

// Unknown keys are skipped whatever their value and may even repeat, as "extra" does here. A known
// key given twice is an error, and so is null for a float: leaving a key out is the way to get its
// default.
TEST(StatusRecords, LoudnessReading) {
  struct Case {
    std::string_view text;
    std::string_view result;  // the record written back, or the error
  };
  const Case cases[] = {
      {R"({"enabled":true})", R"({"enabled":true,"targetLufs":-16.0,"maxGainDb":12.0})"},
      {R"({})", R"({"enabled":false,"targetLufs":-16.0,"maxGainDb":12.0})"},
      {R"({"enabled":true,"extra":1})", R"({"enabled":true,"targetLufs":-16.0,"maxGainDb":12.0})"},
      {R"({"extra":{"deep":[1,2]},"extra":2,"maxGainDb":6.5})", R"({"enabled":false,"targetLufs":-16.0,"maxGainDb":6.5})"},
      // Numbers, integers included.
      {R"({"targetLufs":-23,"maxGainDb":20})", R"({"enabled":false,"targetLufs":-23.0,"maxGainDb":20.0})"},
      {R"({"targetLufs":-1e1})", R"({"enabled":false,"targetLufs":-10.0,"maxGainDb":12.0})"},
      // The array form: up to three values in key order, the rest defaulted.
      {R"([])", R"({"enabled":false,"targetLufs":-16.0,"maxGainDb":12.0})"},
      {R"([true])", R"({"enabled":true,"targetLufs":-16.0,"maxGainDb":12.0})"},
      {R"([true,-14,9.5])", R"({"enabled":true,"targetLufs":-14.0,"maxGainDb":9.5})"},
      {R"([true,-14,9.5,1])", "error: trailing characters at line 1 column 15"},
      {R"([1])", "error: invalid type: integer `1`, expected a boolean at line 1 column 2"},
      {R"({"enabled":true,"enabled":false})", "error: duplicate field `enabled` at line 1 column 25"},
      {R"({"enabled":1})", "error: invalid type: integer `1`, expected a boolean at line 1 column 12"},
      {R"({"targetLufs":null})", "error: invalid type: null, expected f32 at line 1 column 18"},
      {R"({"maxGainDb":"12"})", "error: invalid type: string \"12\", expected f32 at line 1 column 17"},
      {R"("on")", "error: invalid type: string \"on\", expected struct LoudnessStatus at line 1 column 4"},
      {R"(null)", "error: invalid type: null, expected struct LoudnessStatus at line 1 column 4"},
      {"{\n  \"enabled\": true,\n  \"maxGainDb\": false\n}",
       "error: invalid type: boolean `false`, expected f32 at line 3 column 20"},
  };
  for (const auto& c : cases) EXPECT_EQ(loudness_read(c.text), c.result) << c.text;
}

TEST(StatusRecords, LoudnessReadingFromATree) {
  // The same record inside "state.json" may reach the reader as a built tree.
  json::Value v = json::Value::object();
  v.add("enabled", json::Value::boolean(true));
  // An integer is accepted for a float field here just as in text.
  v.add("targetLufs", json::Value::integer(-20));
  auto r = json::from_value<api::LoudnessStatus>(v);
  ASSERT_TRUE(r) << r.error().to_string();
  // maxGainDb was not added, so it takes its default of 12. The extra parentheses keep the commas
  // inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*r, (api::LoudnessStatus{true, -20.0f, 12.0f}));

  // Adding a key again does not replace the first entry; both stay, and the reader reports the
  // duplicate.
  v.add("enabled", json::Value::boolean(false));
  // A tree carries no positions, so the message lacks the "at line ... column ..." part seen when
  // reading text.
  EXPECT_EQ(json::from_value<api::LoudnessStatus>(v).error().to_string(), "duplicate field `enabled`");
}

TEST(StatusRecords, Equality) {
  // One NaN field is enough to make a whole record unequal to itself.
  api::LoudnessStatus nan{true, kNaN, 12.0f};
  EXPECT_NE(nan, nan);
  EXPECT_EQ((api::LoudnessStatus{true, 0.0f, 12.0f}), (api::LoudnessStatus{true, -0.0f, 12.0f}));

  EXPECT_EQ((api::Warning{api::WarningCode::SecretsFile, "a"}), (api::Warning{api::WarningCode::SecretsFile, "a"}));
  EXPECT_NE((api::Warning{api::WarningCode::SecretsFile, "a"}), (api::Warning{api::WarningCode::SecretsFile, "b"}));

  std::vector<api::SinkStatus> a(2), b(2);
  EXPECT_EQ(a, b);
  // Only the second element changes, so the comparison must go past the first.
  b[1].reconnects = 1;
  EXPECT_NE(a, b);
  // What is left in b equals a's first element; the length alone now makes the lists differ.
  b.pop_back();
  EXPECT_NE(a, b);

  // Absent and empty texts differ.
  api::InputStatus x, y;
  y.error = "";
  EXPECT_NE(x, y);

  api::BackendStatus s1, s2;
  // Same kind of error with different texts: the detail counts as part of the value.
  s1.last_error = api::CoreError::backend("a");
  s2.last_error = api::CoreError::backend("b");
  EXPECT_NE(s1, s2);
  s2.last_error = api::CoreError::backend("a");
  EXPECT_EQ(s1, s2);
}
