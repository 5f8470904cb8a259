#include "api/snapshot.hpp"
#include "api/status.hpp"
#include "payload/payload.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace api = kestrun_broadcaster_core::api;
namespace json = kestrun_broadcaster_core::json;
namespace payload = kestrun_broadcaster_cloud::payload;
using payload::Json;

namespace {

// A snapshot as the core publishes it: two sinks, the first matched to a
// profile whose name is blank, the second to none; an input; a title.
api::Snapshot studio_snapshot() {
  api::Snapshot s;
  s.app_version = "2.0.0";
  s.role = api::Role::OnAir;
  s.mode = api::Mode::Standalone;
  s.sending = true;
  s.input.device = "loopback:alsa_output.pci-0000.monitor";
  s.input.state = api::InputState::Ok;
  s.title.current = "  Artist \xE2\x80\x93 Song\x07  ";

  api::ServerProfile other;
  other.id = "p0";
  other.name = "Other server";
  api::ServerProfile blank;
  blank.id = "p1";
  blank.name = "   ";
  blank.kind = api::ServerKind::Shoutcast2;
  s.profiles = {other, blank};

  api::SinkStatus a;
  a.stream_id = 1;
  a.bitrate = 128;
  a.target = "icecast.example.test:8000/live";
  a.state = api::SinkState::Connected;
  a.since = "2024-03-05T07:00:00Z";
  a.reconnects = 2;
  a.profile_id = "p1";
  a.listen_url = "HTTPS://user:secret@radio.example.test:8443/live?x=1#top";
  api::SinkStatus b;
  b.stream_id = 2;
  b.bitrate = 64;
  b.target = "Backup";
  b.state = api::SinkState::AuthFailed;
  b.error_code = "auth_failed";
  b.profile_id = "p9";
  s.sinks = {a, b};
  return s;
}

Json sample_levels(float rms_l, float rms_r, std::optional<float> loudness) {
  api::Levels l;
  l.rms_db = {rms_l, rms_r};
  l.peak_db = {rms_l + 6.0f, rms_r + 6.0f};
  l.loudness_lufs = loudness;
  return json::to_tree(l);
}

Json parse(const char* text) { return Json::parse(text); }

std::optional<std::string> optional_text(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

}  // namespace

TEST(HeartbeatBody, FromTheCoreSnapshotByteForByte) {
  payload::LevelsWindow window;
  window.add(sample_levels(-20.04f, -30.0f, -14.26f));
  Json levels = window.take(sample_levels(-25.0f, -10.25f, std::nullopt));

  const Json body = payload::heartbeat_body(json::to_tree(studio_snapshot()), std::move(levels), "9.9.9",
                                            "linux-x86_64", {"cmd-1", "cmd-2"});
  EXPECT_EQ(payload::compact_text(body),
            R"({"app_version":"2.0.0","executed_commands":["cmd-1","cmd-2"],)"
            R"("input":{"device":"loopback:alsa_output.pci-0000.monitor","kind":"loopback","state":"ok"},)"
            R"("levels":{"loudness_lufs":null,"peak_db":[-14.0,-4.3],"rms_db":[-20.0,-10.3]},)"
            R"("os":"linux-x86_64","role":"on_air","sending":true,"sinks":[)"
            R"({"bitrate":128,"error_code":null,"listen_url":"https://radio.example.test:8443/live?x=1#top",)"
            R"("name":"icecast.example.test:8000/live","profile_id":"p1","reconnects":2,)"
            R"("server_kind":"shoutcast2","since":"2024-03-05T07:00:00Z","state":"connected"},)"
            R"({"bitrate":64,"error_code":"auth_failed","name":"Backup","profile_id":"p9","reconnects":0,)"
            R"("server_kind":null,"since":null,"state":"auth_failed"}],)"
            "\"title\":\"Artist \xE2\x80\x93 Song\"}");
}

TEST(HeartbeatBody, FromANullSnapshot) {
  payload::LevelsWindow window;
  const Json body = payload::heartbeat_body(Json(nullptr), window.take(Json(nullptr)), "1.0.0", "linux", {"a"});
  EXPECT_EQ(payload::compact_text(body),
            R"({"app_version":"1.0.0","executed_commands":["a"],)"
            R"("input":{"device":null,"kind":"input","state":"none"},)"
            R"("levels":{"loudness_lufs":null,"peak_db":[-120.0,-120.0],"rms_db":[-120.0,-120.0]},)"
            R"("os":"linux","role":"standby","sending":false,"sinks":[],"title":null})");
}

TEST(HeartbeatBody, TopLevelDefaultsAndCopies) {
  struct Case {
    const char* snapshot;
    const char* key;
    const char* expected;  // compact JSON of the body's value
  };
  const std::vector<Case> cases = {
      {R"({"appVersion":""})", "app_version", R"("cfg")"},
      {R"({"appVersion":7})", "app_version", R"("cfg")"},
      {R"({"appVersion":" 3.1 "})", "app_version", R"(" 3.1 ")"},
      {R"({"role":""})", "role", R"("")"},
      {R"({"role":"on_air"})", "role", R"("on_air")"},
      {R"({"role":null})", "role", R"("standby")"},
      {R"({"sinks":{"0":{}}})", "sinks", "[]"},
      {R"({"sinks":[1,null]})", "sinks",
       R"([{"bitrate":0,"error_code":null,"name":null,"profile_id":null,"reconnects":0,"server_kind":null,)"
       R"("since":null,"state":null},{"bitrate":0,"error_code":null,"name":null,"profile_id":null,)"
       R"("reconnects":0,"server_kind":null,"since":null,"state":null}])"},
      {R"({"title":{"current":"\u0001\t \u3000"}})", "title", "null"},
      {R"({"title":"Song"})", "title", "null"},
      {R"({"input":{"state":"lost","device":"  hw:1  "}})", "input",
       R"({"device":"hw:1","kind":"input","state":"lost"})"},
      {R"({"input":{"state":5}})", "input", R"({"device":null,"kind":"input","state":"none"})"},
      {R"([1,2])", "role", R"("standby")"},
  };
  for (const auto& c : cases) {
    const Json body = payload::heartbeat_body(parse(c.snapshot), Json::object(), "cfg", "os", {});
    ASSERT_TRUE(body.contains(c.key)) << c.snapshot;
    EXPECT_EQ(payload::compact_text(body.at(c.key)), c.expected) << c.snapshot;
  }
}

TEST(PayloadText, CleansTrimsAndCutsByCharacters) {
  const std::string title400(400, 'x');
  struct Case {
    Json value;
    std::size_t cap;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"  hello  ", 300, "hello"},
      {"\x07\tbell\n", 300, "bell"},
      // Control characters go anywhere, even inside; U+0085 is one too.
      {"a\x01" "b\x7F" "c\xC2\x85" "d", 300, "abcd"},
      {"\xC2\xA0 x \xE3\x80\x80", 300, "x"},  // no-break and ideographic spaces trimmed
      {"\xE2\x80\x8Bx", 300, "\xE2\x80\x8Bx"},  // a zero-width space is no white space
      {"\t \x01 \xE2\x80\x83", 300, std::nullopt},
      {"", 300, std::nullopt},
      {"abc def", 4, "abc "},  // white space left by the cut stays
      {" \x01" "abcdef", 3, "abc"},  // removed and trimmed before counting
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 3, "\xC3\xA9\xC3\xA9\xC3\xA9"},  // characters, not bytes
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1, "\xF0\x9F\x98\x80"},
      {title400, 300, std::string(300, 'x')},
      {"a\xFF" "b", 300, "a\xEF\xBF\xBD" "b"},
      {5, 300, std::nullopt},
      {nullptr, 300, std::nullopt},
      {Json::array({"a"}), 300, std::nullopt},
  };
  for (const auto& c : cases) {
    const Json out = payload::text(&c.value, c.cap);
    if (c.expected) {
      ASSERT_TRUE(out.is_string()) << c.value.dump(-1, ' ', false, Json::error_handler_t::replace);
      EXPECT_EQ(out.get<std::string>(), *c.expected);
    } else {
      EXPECT_TRUE(out.is_null()) << c.value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
  }
  EXPECT_TRUE(payload::text(nullptr, 300).is_null());
}

TEST(HeartbeatBody, CapsOfEachField) {
  const std::string long_text = "  " + std::string(400, 'y') + "\x1F";
  Json snapshot = {
      {"title", {{"current", long_text}}},
      {"input", {{"device", long_text}}},
      {"profiles", Json::array({{{"id", std::string(100, 'i')}, {"kind", long_text}, {"name", long_text}}})},
      {"sinks", Json::array({{{"profileId", std::string(100, 'i')},
                              {"errorCode", long_text},
                              {"since", long_text},
                              {"state", long_text}}})},
  };
  const Json body = payload::heartbeat_body(snapshot, Json::object(), "v", "os", {});
  EXPECT_EQ(body["title"].get<std::string>(), std::string(300, 'y'));
  EXPECT_EQ(body["input"]["device"].get<std::string>(), std::string(300, 'y'));
  const Json& sink = body["sinks"][0];
  EXPECT_EQ(sink["name"].get<std::string>(), std::string(300, 'y'));
  EXPECT_EQ(sink["profile_id"].get<std::string>(), std::string(64, 'i'));
  EXPECT_EQ(sink["error_code"].get<std::string>(), std::string(64, 'y'));
  EXPECT_EQ(sink["since"].get<std::string>(), std::string(64, 'y'));
  EXPECT_EQ(sink["server_kind"].get<std::string>(), std::string(32, 'y'));
  EXPECT_EQ(sink["state"].get<std::string>(), std::string(32, 'y'));
}

TEST(HeartbeatBody, InputKind) {
  struct Case {
    Json input;
    const char* kind;
  };
  const std::vector<Case> cases = {
      {{{"device", "loopback:alsa_output.monitor"}}, "loopback"},
      {{{"device", "app:firefox"}}, "application"},
      {{{"device", "loopback"}}, "input"},
      {{{"device", "APP:firefox"}}, "input"},
      {{{"device", " loopback:x"}}, "input"},  // the raw text, not the cleaned one
      {{{"device", "\x01loopback:x"}}, "input"},
      {{{"device", 5}}, "input"},
      {{{"state", "ok"}}, "input"},
      {{{"device", "app:x"}, {"kind", "custom"}}, "custom"},
      {{{"device", "app:x"}, {"kind", 5}}, "application"},
      {nullptr, "input"},
  };
  for (const auto& c : cases) {
    const Json body = payload::heartbeat_body({{"input", c.input}}, Json::object(), "v", "os", {});
    EXPECT_EQ(body["input"]["kind"], c.kind) << c.input.dump();
  }
}

TEST(PayloadSending, FlagOrAConnectedSink) {
  struct Case {
    const char* snapshot;
    bool sending;
  };
  const std::vector<Case> cases = {
      {R"({"sending":true})", true},
      {R"({"sending":false,"sinks":[{"state":"connected"}]})", false},
      {R"({"sinks":[{"state":"idle"},{"state":"connected"}]})", true},
      {R"({"sinks":[{"state":"Connected"}]})", false},
      {R"({"sinks":{"state":"connected"}})", false},
      {R"({"sending":"yes","sinks":[{"state":"connected"}]})", true},
      {R"({"sending":1})", false},
      {R"(null)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(payload::sending(parse(c.snapshot)), c.sending) << c.snapshot;
    EXPECT_EQ(payload::heartbeat_body(parse(c.snapshot), Json::object(), "v", "os", {})["sending"], c.sending)
        << c.snapshot;
  }
}

TEST(PayloadSink, ProfileMatching) {
  const Json profiles = Json::array({
      {{"id", "p1"}, {"name", "First"}, {"kind", "icecast"}},
      {{"id", "p1"}, {"name", "Second"}, {"kind", "shoutcast1"}},
      {{"id", 7}, {"name", "Numeric"}, {"kind", "shoutcast2"}},
      {{"id", "blank"}, {"name", " \t\xE3\x80\x80"}, {"kind", "icecast"}},
      {{"id", "padded"}, {"name", "  Studio  "}, {"kind", 3}},
      {{"id", "noname"}, {"kind", "icecast"}},
      "not an object",
  });
  const auto& list = profiles.get_ref<const Json::array_t&>();
  struct Case {
    Json sink;
    std::optional<std::string> name;
    std::optional<std::string> server_kind;
  };
  const std::vector<Case> cases = {
      {{{"profileId", "p1"}, {"target", "T"}}, "First", "icecast"},  // the first match wins
      {{{"profileId", "P1"}, {"target", "T"}}, "T", std::nullopt},  // byte for byte
      {{{"profileId", "7"}, {"target", "T"}}, "T", std::nullopt},
      {{{"profileId", 7}, {"target", "T"}}, "T", std::nullopt},
      {{{"profileId", "nothing"}, {"target", "T"}}, "T", std::nullopt},
      {{{"profileId", "blank"}, {"target", "T"}}, "T", "icecast"},
      {{{"profileId", "padded"}, {"target", "T"}}, "Studio", std::nullopt},  // kind not a text
      {{{"profileId", "noname"}, {"target", " T "}}, "T", "icecast"},
      {{{"profileId", "noname"}}, std::nullopt, "icecast"},
      {{{"target", "T"}}, "T", std::nullopt},
  };
  for (const auto& c : cases) {
    const Json out = payload::sink(c.sink, list);
    EXPECT_EQ(optional_text(out["name"]), c.name) << c.sink.dump();
    EXPECT_EQ(optional_text(out["server_kind"]), c.server_kind) << c.sink.dump();
  }
  // No profiles at all: nothing matches.
  EXPECT_TRUE(payload::sink({{"profileId", "p1"}}, {})["server_kind"].is_null());
}

TEST(PayloadSink, CountsAreNonNegativeIntegersElseZero) {
  struct Case {
    const char* sink;
    std::uint64_t bitrate;
    std::uint64_t reconnects;
  };
  const std::vector<Case> cases = {
      {R"({"bitrate":128,"reconnects":3})", 128, 3},
      {R"({"bitrate":-5,"reconnects":-1})", 0, 0},
      {R"({"bitrate":128.5,"reconnects":2.0})", 0, 0},
      {R"({})", 0, 0},
      {R"({"bitrate":"128","reconnects":null})", 0, 0},
      {R"({"bitrate":0,"reconnects":18446744073709551615})", 0, 18446744073709551615ULL},
  };
  for (const auto& c : cases) {
    const Json out = payload::sink(parse(c.sink), {});
    EXPECT_EQ(out["bitrate"].get<std::uint64_t>(), c.bitrate) << c.sink;
    EXPECT_EQ(out["reconnects"].get<std::uint64_t>(), c.reconnects) << c.sink;
    EXPECT_TRUE(out["bitrate"].is_number_unsigned()) << c.sink;
  }
  // A non-negative value built as a signed integer counts too.
  EXPECT_EQ(payload::sink({{"bitrate", std::int64_t{96}}}, {})["bitrate"].get<std::uint64_t>(), 96u);
}

TEST(PayloadSink, ListenUrlKeyLeftOutWhenRefused) {
  struct Case {
    Json listen;
    std::optional<std::string> reported;
  };
  const std::vector<Case> cases = {
      {"http://radio.example.test/live", "http://radio.example.test/live"},
      {"ftp://radio.example.test/live", std::nullopt},
      {5, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    const Json out = payload::sink({{"listenUrl", c.listen}}, {});
    if (c.reported) {
      ASSERT_TRUE(out.contains("listen_url")) << c.listen.dump();
      EXPECT_EQ(out["listen_url"], *c.reported);
    } else {
      EXPECT_FALSE(out.contains("listen_url")) << c.listen.dump();
    }
  }
  EXPECT_FALSE(payload::sink(Json::object(), {}).contains("listen_url"));
}

TEST(PayloadListenUrl, SanitizeTable) {
  const std::string host_1000 = std::string(1000 - 7, 'h');  // "http://" + host = 1000 bytes
  struct Case {
    std::string url;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"https://radio.example.test:8443/live", "https://radio.example.test:8443/live"},
      {"HTTP://Radio.Example.Test/Live", "http://Radio.Example.Test/Live"},  // only the scheme lowered
      {"HtTpS://h", "https://h"},
      {"  http://h/x  \t", "http://h/x"},
      {"http://user:pw@h:8000/live?u=a@b#f@g", "http://h:8000/live?u=a@b#f@g"},
      {"http://a@b@h", "http://h"},  // after the last "@"
      {"http://h?q=1", "http://h?q=1"},
      {"http://h#frag", "http://h#frag"},
      {"http://user@/live", std::nullopt},  // empty host
      {"http://", std::nullopt},
      {"http:///path", std::nullopt},
      {"ftp://h/live", std::nullopt},
      {"h/live", std::nullopt},
      {"http:/h", std::nullopt},
      {"httpx://h", std::nullopt},
      {" http ://h", std::nullopt},
      {"http://h/li ve", std::nullopt},
      {"http://h/live\x7F", std::nullopt},
      {"http://h/\xC2\x85" "a", std::nullopt},
      {"http://h/\xE2\x80\x83" "a", std::nullopt},  // em space inside
      {"http://h/\xE2\x80\x83", "http://h/"},     // at the end: trimmed first
      {"http://h/\xFF", std::nullopt},
      {"http://h/caf\xC3\xA9", "http://h/caf\xC3\xA9"},
      {"http://" + host_1000.substr(1), "http://" + host_1000.substr(1)},
      {"http://" + host_1000, "http://" + host_1000},
      {"http://" + host_1000 + "x", std::nullopt},
      {"HTTP://u:p@" + host_1000, "http://" + host_1000},  // measured after the credentials are gone
  };
  for (const auto& c : cases) {
    EXPECT_EQ(payload::sanitize_listen_url(c.url), c.expected) << c.url;
  }
}

TEST(LevelsWindow, MaximaPerChannelThenRounding) {
  payload::LevelsWindow w;
  w.add(parse(R"({"rmsDb":[-20.04,-30]})"));
  const Json out = w.take(parse(R"({"rmsDb":[-25,-10.25]})"));
  EXPECT_EQ(payload::compact_text(out), R"({"loudness_lufs":null,"peak_db":[-120.0,-120.0],"rms_db":[-20.0,-10.3]})");
}

TEST(LevelsWindow, Sequences) {
  struct Case {
    std::vector<const char*> added;
    const char* current;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {{}, R"({"peakDb":[-3,-4]})", R"({"loudness_lufs":null,"peak_db":[-3.0,-4.0],"rms_db":[-120.0,-120.0]})"},
      {{R"({"loudnessLufs":-14.26})"}, R"({"loudnessLufs":null})",
       R"({"loudness_lufs":null,"peak_db":[-120.0,-120.0],"rms_db":[-120.0,-120.0]})"},
      {{R"({"loudnessLufs":-14.26})"}, R"({})",
       R"({"loudness_lufs":-14.3,"peak_db":[-120.0,-120.0],"rms_db":[-120.0,-120.0]})"},
      {{R"({"loudnessLufs":-14.26})"}, R"({"loudnessLufs":"loud"})",
       R"({"loudness_lufs":null,"peak_db":[-120.0,-120.0],"rms_db":[-120.0,-120.0]})"},
      // Halves away from zero, both signs.
      {{R"({"rmsDb":[0.25,-0.25]})"}, R"(null)",
       R"({"loudness_lufs":null,"peak_db":[-120.0,-120.0],"rms_db":[0.3,-0.3]})"},
      // Unusable pairs leave the field alone; extra elements are ignored.
      {{R"({"rmsDb":[-10,-11,5]})", R"({"rmsDb":[-1]})", R"({"rmsDb":[-1,"x"]})", R"({"rmsDb":{"0":-1,"1":-1}})"},
       R"({"rmsDb":null})", R"({"loudness_lufs":null,"peak_db":[-120.0,-120.0],"rms_db":[-10.0,-11.0]})"},
      // A value too large to round stays a number no longer: null.
      {{R"({"peakDb":[1e308,-1e308]})"}, R"({})",
       R"({"loudness_lufs":null,"peak_db":[null,null],"rms_db":[-120.0,-120.0]})"},
  };
  for (const auto& c : cases) {
    payload::LevelsWindow w;
    for (const char* s : c.added) w.add(parse(s));
    EXPECT_EQ(payload::compact_text(w.take(parse(c.current))), c.expected) << c.current;
  }
}

TEST(LevelsWindow, NotANumberNeverWinsAMaximum) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  payload::LevelsWindow w;
  w.add({{"rmsDb", {nan, -5.0}}});
  w.add({{"rmsDb", {-7.0, nan}}});
  w.add({{"loudnessLufs", nan}});
  EXPECT_EQ(payload::compact_text(w.take(Json::object())),
            R"({"loudness_lufs":null,"peak_db":[-120.0,-120.0],"rms_db":[-7.0,-5.0]})");
}

TEST(LevelsWindow, TakeEmptiesTheWindow) {
  payload::LevelsWindow w;
  w.add(parse(R"({"rmsDb":[-1,-2],"peakDb":[0,0],"loudnessLufs":-9})"));
  (void)w.take(Json::object());
  EXPECT_EQ(w, payload::LevelsWindow{});
  EXPECT_EQ(payload::compact_text(w.take(parse(R"({"gainReductionDb":0})"))),
            R"({"loudness_lufs":null,"peak_db":[-120.0,-120.0],"rms_db":[-120.0,-120.0]})");
}

TEST(PayloadSignature, RoleSendingAndInputState) {
  struct Case {
    const char* snapshot;
    const char* signature;
  };
  const std::vector<Case> cases = {
      {R"({})", "|false|"},
      {R"(null)", "|false|"},
      {R"({"role":"on_air","sending":true,"input":{"state":"ok"}})", "on_air|true|ok"},
      {R"({"role":5,"sinks":[{"state":"connected"}],"input":{"state":null}})", "|true|"},
      {R"({"role":"standby","input":"ok"})", "standby|false|"},
  };
  for (const auto& c : cases) EXPECT_EQ(payload::signature(parse(c.snapshot)), c.signature) << c.snapshot;
}

TEST(PayloadMode, ExactTextsOnly) {
  struct Case {
    const char* snapshot;
    payload::Mode mode;
    const char* debug;
  };
  const std::vector<Case> cases = {
      {R"({"mode":"standalone"})", payload::Mode::Standalone, "Standalone"},
      {R"({"mode":"kestrun"})", payload::Mode::Kestrun, "Kestrun"},
      {R"({"mode":"Standalone"})", payload::Mode::Unset, "Unset"},
      {R"({"mode":null})", payload::Mode::Unset, "Unset"},
      {R"({})", payload::Mode::Unset, "Unset"},
  };
  for (const auto& c : cases) {
    const payload::Mode m = payload::mode_of(parse(c.snapshot));
    EXPECT_EQ(m, c.mode) << c.snapshot;
    EXPECT_EQ(payload::debug_text(m), c.debug) << c.snapshot;
  }
  // The core's own writer names the mode the same way.
  EXPECT_EQ(payload::mode_of(json::to_tree(studio_snapshot())), payload::Mode::Standalone);
  EXPECT_EQ(payload::mode_of(json::to_tree(api::Snapshot{})), payload::Mode::Unset);
}
