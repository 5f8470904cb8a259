// The bodies posted to the radio backend and the readers of its replies.
#include "backend/api_error.hpp"
#include "backend/records.hpp"
#include "backend/records_reply.hpp"
#include "backend/records_request.hpp"
#include "json/json.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace api = kestrun_broadcaster_core::api;
namespace backend = kestrun_broadcaster_core::backend;
namespace json = kestrun_broadcaster_core::json;

namespace {

// Reads the text as a T and folds the result into one string: "ok" on success, otherwise the whole
// error text. The value read is thrown away, so this suits checks on acceptance and wording, not
// on contents. Each instance has the same signature whatever T is, which lets readers for
// different replies share one table column.
template <typename T>
std::string outcome(std::string_view text) {
  auto r = json::from_text<T>(text);
  return r ? std::string("ok") : r.error().to_string();
}

// Sets just the version and the system and leaves the other members at their defaults. The tests
// use it both as the smallest heartbeat and as the base that the full one is built on, so a value
// added here changes the golden text and may break the checks for null.
backend::HeartbeatRequest standby_heartbeat() {
  backend::HeartbeatRequest h;
  h.app_version = "1.4.0";
  h.os = "linux";
  return h;
}

}  // namespace

// ---- request bodies ---------------------------------------------------------------

TEST(RequestBodies, MatchTheGoldenTexts) {
  // The members are filled by position, in the order the body is written: user name, password,
  // radio, device name, system, version. The quote and the backslash in the password have to come
  // out escaped, or the body would not be valid JSON.
  backend::LoginRequest login{"ann", "pa\"ss\\word", std::nullopt, "studio pc", "linux", "1.4.0"};
  backend::LoginRequest login_radio = login;
  login_radio.radio = "radio-two";

  backend::HeartbeatRequest full = standby_heartbeat();
  full.config_version = "cfg-7";
  // The largest unsigned 64-bit value, 2^64 - 1. A writer that went through a double would round
  // it to 2^64 and send a different revision.
  full.applied_rev = 18446744073709551615u;
  full.role = api::Role::OnAir;
  full.local_stop = true;
  full.executed_commands = {"c1", "c2"};
  full.transition_ack = backend::TransitionAck{"t-9", backend::AckState::Connected};
  // The device names hold a quote and a line break, so escaping is also exercised for strings
  // inside a nested list.
  full.input = backend::InputWire{"hw:1", api::InputState::Lost, {"Mic \"A\"", "Line\nB"}};
  // A status with more filled in than a heartbeat carries. The name and the mount are marked as
  // not sent, so if SinkWire::from began to copy them they would stand out in the golden text.
  api::SinkStatus sink;
  sink.stream_id = -5;
  sink.stream_name = "not sent";
  sink.mount = "/not-sent";
  sink.bitrate = 128;
  sink.target = "main";
  sink.state = api::SinkState::AuthFailed;
  sink.error_code = "auth_failed";
  sink.error = "wrong password";
  sink.since = "2026-01-02T03:04:05Z";
  sink.bytes_sent = 99;
  sink.profile_id = "p";
  // One sink is converted from the full status. The other is built directly with its last two
  // members empty, so the list shows a failed sink beside one that has no error to tell.
  full.sinks = {backend::SinkWire::from(sink), backend::SinkWire{7, "backup", api::SinkState::Idle, {}, {}}};
  api::Levels levels;
  // JSON has no number for NaN or for an infinity, so these entries pin what the writer puts in
  // their place. The tiny 1e-7 in the next list pins how a very small float is spelled.
  levels.rms_db = {-20.5f, std::numeric_limits<float>::quiet_NaN()};
  levels.peak_db = {-std::numeric_limits<float>::infinity(), 1e-7f};
  // 0.1 has no exact binary form. Widened to a double before printing, this float would read
  // 0.10000000149011612, so the golden text shows whether it is written at float precision.
  levels.gain_reduction_db = 0.1f;
  levels.loudness_lufs = -14.0f;  // not part of the heartbeat
  full.levels = backend::LevelsWire::from(levels);
  full.title = "Song\t\"One\"\x01";

  // Each body is paired with a label that goes in front of it in the golden text. The order here
  // is the order in that text, so moving, renaming or adding an entry means the golden text has to
  // change with it.
  const std::vector<std::pair<std::string_view, std::string>> bodies = {
      {"login", json::to_text(login)},
      {"login with a radio", json::to_text(login_radio)},
      {"go-on-air", json::to_text(backend::GoOnAirRequest{})},
      {"channel", json::to_text(backend::ChannelRequest{"late-night"})},
      {"desired gain -3.2", json::to_text(backend::DesiredRequest::gain(-3.2f))},
      {"desired gain 1.5", json::to_text(backend::DesiredRequest::gain(1.5f))},
      {"desired gain -6", json::to_text(backend::DesiredRequest::gain(-6.0f))},
      {"desired default input", json::to_text(backend::DesiredRequest::input(std::nullopt))},
      {"desired input", json::to_text(backend::DesiredRequest::input("alsa:hw:0"))},
      {"desired both", json::to_text(backend::DesiredRequest{0.1f, std::optional<std::string>("x")})},
      {"heartbeat standby", json::to_text(standby_heartbeat())},
      {"heartbeat full", json::to_text(full)},
  };
  // The bodies are joined one to a line and compared in a single step, so a difference shows up as
  // a changed line under its label.
  std::string text;
  for (const auto& [name, body] : bodies) text += std::string(name) + ": " + body + "\n";
  EXPECT_GOLDEN("backend_request_bodies.txt", text);
}

// An absent radio and an empty one are different: only the missing value removes the key, while an
// empty string is still written.
TEST(RequestBodies, LoginLeavesOutOnlyAnAbsentRadio) {
  backend::LoginRequest login{"u", "p", std::nullopt, "d", "o", "v"};
  // This searches the whole body for the word, not for a key, so none of the other values in this
  // login may contain "radio".
  EXPECT_EQ(json::to_text(login).find("radio"), std::string::npos);
  login.radio = "";
  EXPECT_EQ(json::to_text(login), R"({"username":"u","password":"p","radio":"","device_name":"d","os":"o","app_version":"v"})");
}

// The heartbeat treats absence differently from the login: the key stays and its value is null.
// Empty lists stay lists and are written as [], not as null.
TEST(RequestBodies, AbsentValuesInsideTheHeartbeatAreNull) {
  const std::string body = json::to_text(standby_heartbeat());
  // The keys are matched as plain substrings together with their values, so the check relies on
  // the writer putting no space after a colon. "device" and "devices" belong to the input, which
  // is written even when nothing in it is set.
  for (std::string_view key : {R"("config_version":null)", R"("transition_ack":null)", R"("title":null)",
                               R"("device":null)", R"("sinks":[])", R"("executed_commands":[])", R"("devices":[])"}) {
    EXPECT_NE(body.find(key), std::string::npos) << key << " in " << body;
  }
  // Every body reads back as one JSON value.
  EXPECT_TRUE(json::parse(body));
}

// ---- reply readers ----------------------------------------------------------------

TEST(ReplyReaders, EmptyObjectsTakeTheDefaults) {
  auto hb = json::from_text<backend::HeartbeatReply>("{}");
  ASSERT_TRUE(hb) << hb.error().to_string();
  // Comparing with a default-built reply catches a member whose value after reading {} differs
  // from its initial value. The lines that follow pin the defaults themselves, which this
  // comparison alone would not do.
  EXPECT_EQ(*hb, backend::HeartbeatReply{});
  EXPECT_EQ(hb->desired_rev, 0u);
  // The optionals are tested for presence, not for value: an interval of 0 would count as present
  // and fail here.
  EXPECT_FALSE(hb->desired || hb->transition || hb->config_version || hb->programme || hb->next_heartbeat_s);

  auto go = json::from_text<backend::GoOnAirReply>("{}");
  ASSERT_TRUE(go);
  EXPECT_FALSE(go->ownership.on_air_device || go->ownership.transition);

  // White space on either side of the value is accepted.
  auto login = json::from_text<backend::LoginReply>(" {} ");
  ASSERT_TRUE(login);
  EXPECT_EQ(*login, backend::LoginReply{});

  auto err = json::from_text<backend::ErrorBody>(R"({"detail":"x"})");
  ASSERT_TRUE(err);
  // The absent code becomes no value while the detail is still read. The extra parentheses keep
  // the preprocessor from splitting the braced list at its comma.
  EXPECT_EQ(*err, (backend::ErrorBody{std::nullopt, "x"}));
}

TEST(ReplyReaders, ReadWhatTheBackendSends) {
  // Unknown keys are placed at several depths: "extra" in the desired state, "issued" in a command
  // and "future" at the top. They must be skipped along with their nested values, so that a
  // backend which adds fields can still be read.
  auto hb = json::from_text<backend::HeartbeatReply>(R"({
    "desired_rev": 12, "desired": {"role": "on_air", "gain_db": -3.5, "input_device": null, "extra": [1, {"a": null}]},
    "commands": [{"id": "c1", "type": "restart", "issued": "2026"}, {"id": "c2", "type": "reboot"}],
    "transition": {"id": "t1", "state": "paused", "your_part": "watch"},
    "config_version": "v3", "programme": "Morning", "next_heartbeat_s": 2, "future": {"k": [true]}})");
  ASSERT_TRUE(hb) << hb.error().to_string();
  EXPECT_EQ(hb->desired_rev, 12u);
  // A null input device reads as no value, the same as a missing one.
  EXPECT_EQ(hb->desired, (backend::Desired{api::Role::OnAir, -3.5f, std::nullopt}));
  EXPECT_EQ(hb->commands, (std::vector<backend::Command>{{"c1", "restart"}, {"c2", "reboot"}}));
  // Neither "paused" nor "watch" is a known word. They fall back to Unknown and Other and the rest
  // of the reply is kept, unlike an unknown role, which rejects the whole reply in the table
  // below.
  EXPECT_EQ(hb->transition, (backend::Transition{"t1", api::TransitionState::Unknown, api::TransitionPart::Other}));
  EXPECT_EQ(hb->config_version, "v3");
  EXPECT_EQ(hb->programme, "Morning");
  // The interval is a floating point value, yet the whole number 2 is accepted for it, as is 2.5
  // in the next check. The revision is stricter and refuses 1.0.
  EXPECT_EQ(hb->next_heartbeat_s, 2.0);
  EXPECT_EQ(json::from_text<backend::HeartbeatReply>(R"({"next_heartbeat_s":2.5})")->next_heartbeat_s, 2.5);

  auto login = json::from_text<backend::LoginReply>(
      R"({"choose_radio":[{"codename":"a","name":"A"},{"codename":"b"}],"token":null})");
  ASSERT_TRUE(login);
  // A radio without a name is kept with an empty one, and the null token below reads as absent.
  EXPECT_EQ(login->choose_radio, (std::vector<api::RadioRef>{{"a", "A"}, {"b", ""}}));
  EXPECT_FALSE(login->token);

  auto go = json::from_text<backend::GoOnAirReply>(
      R"({"ownership":{"on_air_device":"d1","transition":{"from_device":"d1","to_device":"d2"}}})");
  ASSERT_TRUE(go);
  // The state is missing here and becomes Unknown. A transition in a heartbeat is not as lenient:
  // there a missing state is an error.
  EXPECT_EQ(go->ownership.transition,
            (backend::OwnershipTransition{api::TransitionState::Unknown, "d1", "d2"}));

  auto ch = json::from_text<backend::ChannelReply>(R"({"channel":{"slug":"s"}})");
  ASSERT_TRUE(ch);
  // The slug alone is enough for a channel; the missing name becomes empty.
  EXPECT_EQ(ch->channel, (api::ChannelRef{"s", ""}));
  EXPECT_FALSE(ch->config_version);

  // Both keys are required in this reply, but an empty desired object satisfies the second and
  // takes its own defaults.
  auto desired = json::from_text<backend::DesiredReply>(R"({"desired_rev":4,"desired":{}})");
  ASSERT_TRUE(desired);
  EXPECT_EQ(*desired, (backend::DesiredReply{4, backend::Desired{}}));
}

TEST(ReplyReaders, AcceptOrRejectTable) {
  // One row: a label for the failure message, the reader to run, the reply text and the exact
  // result. The error text is compared whole, so a change in wording, line or column fails the
  // row.
  struct Case {
    std::string_view what;
    std::function<std::string(std::string_view)> read;
    std::string_view text;
    std::string_view outcome;
  };
  // Naming the reader for each reply type once keeps the rows short. All six have the same
  // function type, so they fit the one member that holds them.
  const auto hb = outcome<backend::HeartbeatReply>;
  const auto go = outcome<backend::GoOnAirReply>;
  const auto dr = outcome<backend::DesiredReply>;
  const auto ch = outcome<backend::ChannelReply>;
  const auto lr = outcome<backend::LoginReply>;
  const auto eb = outcome<backend::ErrorBody>;
  // Columns count from 1 and mostly point at the last character consumed. In
  // {"desired_rev":1,"desired_rev":1} the second key fills columns 18 to 30, so the duplicate is
  // reported at its closing quote, before its value is read. A missing field is reported at the
  // brace that closes its object: column 23 for the command that has only an id.
  const Case cases[] = {
      // unknown keys, at every depth, may repeat; listed keys may not
      {"unknown repeated", hb, R"({"x":1,"x":"a","commands":[{"id":"c","type":"t","y":null,"y":2}]})", "ok"},
      {"listed repeated", hb, R"({"desired_rev":1,"desired_rev":1})", "duplicate field `desired_rev` at line 1 column 30"},
      {"nested repeated", hb, R"({"desired":{"role":"standby","role":"standby"}})",
       "duplicate field `role` at line 1 column 35"},
      // required fields
      {"command without type", hb, R"({"commands":[{"id":"c"}]})", "missing field `type` at line 1 column 23"},
      {"command without id", hb, R"({"commands":[{"type":"restart"}]})", "missing field `id` at line 1 column 31"},
      {"transition without state", hb, R"({"transition":{"id":"t"}})", "missing field `state` at line 1 column 24"},
      {"desired reply without revision", dr, R"({"desired":{}})", "missing field `desired_rev` at line 1 column 14"},
      {"desired reply without desired", dr, R"({"desired_rev":1})", "missing field `desired` at line 1 column 17"},
      {"channel reply without channel", ch, R"({"config_version":"v"})", "missing field `channel` at line 1 column 22"},
      // defaulted fields refuse null
      {"null revision", hb, R"({"desired_rev":null})", "invalid type: null, expected u64 at line 1 column 19"},
      {"null commands", hb, R"({"commands":null})", "invalid type: null, expected a sequence at line 1 column 16"},
      {"null ownership", go, R"({"ownership":null})", "invalid type: null, expected struct Ownership at line 1 column 17"},
      {"null role", hb, R"({"desired":{"role":null}})", "expected value at line 1 column 20"},
      {"null gain", hb, R"({"desired":{"gain_db":null}})", "invalid type: null, expected f32 at line 1 column 26"},
      // optional fields take null as no value
      {"null desired", hb, R"({"desired":null,"transition":null,"programme":null,"next_heartbeat_s":null})", "ok"},
      {"null login fields", lr, R"({"device_id":null,"token":null,"radio":null,"choose_radio":null})", "ok"},
      {"null error fields", eb, R"({"code":null,"detail":null})", "ok"},
      // wrong types
      {"role unknown", hb, R"({"desired":{"role":"live"}})",
       "unknown variant `live`, expected `on_air` or `standby` at line 1 column 25"},
      {"revision as text", hb, R"({"desired_rev":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 18"},
      {"interval as text", hb, R"({"next_heartbeat_s":"2"})",
       "invalid type: string \"2\", expected f64 at line 1 column 23"},
      {"code as number", eb, R"({"code":401})", "invalid type: integer `401`, expected a string at line 1 column 11"},
      {"token as bool", lr, R"({"token":true})", "invalid type: boolean `true`, expected a string at line 1 column 13"},
      {"choose_radio not a list", lr, R"({"choose_radio":{}})",
       "invalid type: map, expected a sequence at line 1 column 16"},
      {"reply not an object", hb, R"("ok")", "invalid type: string \"ok\", expected struct HeartbeatReply at line 1 column 4"},
      // integer ranges
      {"revision max", hb, R"({"desired_rev":18446744073709551615})", "ok"},
      {"revision negative", hb, R"({"desired_rev":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 17"},
      {"revision as float", hb, R"({"desired_rev":1.0})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 18"},
      {"revision as exponent", dr, R"({"desired_rev":1e3,"desired":{}})",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 18"},
      // 32-bit floats: any number, but one that narrows to an infinity rejects the reply
      {"gain integral", hb, R"({"desired":{"gain_db":-6}})", "ok"},
      {"gain largest float", hb, R"({"desired":{"gain_db":3.4028235e38}})", "ok"},
      {"gain too large", hb, R"({"desired":{"gain_db":1e39}})",
       "invalid value: floating point `1e39`, expected a finite f32 at line 1 column 26"},
      {"gain too small", dr, R"({"desired_rev":1,"desired":{"gain_db":-3.5e38}})",
       "invalid value: floating point `-3.5e38`, expected a finite f32 at line 1 column 45"},
      {"gain underflows to zero", hb, R"({"desired":{"gain_db":1e-60}})", "ok"},
      // only white space may follow the value
      {"trailing white space", go, "{} \n\t", "ok"},
      {"second value", go, "{} {}", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.outcome) << c.what << ": " << c.text;
}

// The fallback values can also be reached by their own words, "unknown" and "other", and a known
// word such as "released" must still map to its own state. An empty ownership transition gives
// Unknown as well.
TEST(ReplyReaders, TransitionEnumerationsFallBack) {
  auto t = json::from_text<backend::HeartbeatReply>(R"({"transition":{"id":"t","state":"unknown","your_part":"other"}})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->transition->state, api::TransitionState::Unknown);
  EXPECT_EQ(t->transition->your_part, api::TransitionPart::Other);
  auto o = json::from_text<backend::GoOnAirReply>(R"({"ownership":{"transition":{"state":"released"}}})");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->ownership.transition->state, api::TransitionState::Released);
  EXPECT_EQ(json::from_text<backend::GoOnAirReply>(R"({"ownership":{"transition":{}}})")->ownership.transition->state,
            api::TransitionState::Unknown);
}

// ---- who holds the air ------------------------------------------------------------

TEST(Ownership, GrantsTheAirOnlyWithoutAHandoverNamingTheDevice) {
  using api::TransitionState;
  // One row: the asking device, the holder the backend names, an optional handover, and whether
  // the device may be on air.
  struct Case {
    std::string_view device;
    std::optional<std::string> on_air;
    std::optional<backend::OwnershipTransition> transition;
    bool grants;
  };
  // The two ends are optional because a handover may name neither or just one of them.
  const auto handover = [](TransitionState s, std::optional<std::string> from, std::optional<std::string> to) {
    return backend::OwnershipTransition{s, std::move(from), std::move(to)};
  };
  // The device must be named as holder, match exactly in case, and not be empty, even if the
  // holder is empty too. A Requested or Released handover naming it at either end then withholds
  // the air: d1 is refused for d1 to d2 and for d2 to d1, but not for d2 to d3. Completed, Failed,
  // Cancelled and Unknown handovers do not block.
  const Case cases[] = {
      {"d1", "d1", std::nullopt, true},
      {"d1", "d2", std::nullopt, false},
      {"d1", std::nullopt, std::nullopt, false},
      {"", "", std::nullopt, false},
      {"d1", "D1", std::nullopt, false},
      {"d1", "d1", handover(TransitionState::Requested, "d1", "d2"), false},
      {"d1", "d1", handover(TransitionState::Released, "d2", "d1"), false},
      {"d1", "d1", handover(TransitionState::Requested, "d2", "d3"), true},
      {"d1", "d1", handover(TransitionState::Released, std::nullopt, std::nullopt), true},
      {"d1", "d1", handover(TransitionState::Completed, "d2", "d1"), true},
      {"d1", "d1", handover(TransitionState::Failed, "d1", "d2"), true},
      {"d1", "d1", handover(TransitionState::Cancelled, "d1", std::nullopt), true},
      {"d1", "d1", handover(TransitionState::Unknown, "d1", "d1"), true},
  };
  for (const auto& c : cases) {
    const backend::Ownership o{c.on_air, c.transition};
    EXPECT_EQ(o.grants(c.device), c.grants) << c.device << " on air " << c.on_air.value_or("(none)");
  }
}

// ---- limits on the device configuration ----------------------------------------

namespace {

// Builds entries that are each acceptable alone, with distinct mounts and hosts, so only their
// number can trip a limit. Audio stays at its defaults, which the tables expect to be 44100 Hz and
// 2 channels, and no channel is set.
backend::DeviceConfig config_of(std::size_t streams, std::size_t targets) {
  backend::DeviceConfig c;
  for (std::size_t i = 0; i < streams; ++i) {
    c.streams.push_back(backend::StreamWire{static_cast<std::int64_t>(i), "s", "/s" + std::to_string(i), 128, "mp3", true});
  }
  for (std::size_t i = 0; i < targets; ++i) c.targets.push_back(api::TargetInfo{"t", "h" + std::to_string(i), 8000, false});
  return c;
}

}  // namespace

TEST(ConfigLimits, CapsAndNumbersTable) {
  // The change prepares a configuration, the numbers are what must remain after cleaning, and the
  // last member lists the expected notes in order.
  struct Case {
    std::string_view what;
    std::function<void(backend::DeviceConfig&)> change;
    std::size_t streams;
    std::size_t targets;
    std::uint32_t rate;
    std::uint16_t channels;
    std::size_t odd_bitrates;  // kept, but not to be sent
    std::vector<std::string> dropped;
  };
  // Returns a change that replaces the whole configuration, so nothing set earlier survives it.
  const auto sized = [](std::size_t s, std::size_t t) {
    return [s, t](backend::DeviceConfig& c) { c = config_of(s, t); };
  };
  // Targets are cut to 16 first, then streams to the smaller of 16 and 64 divided by the remaining
  // targets. With 8 streams and 10 targets, 64 / 10 gives 6, so 2 streams go. With 200 and 5000,
  // 16 targets remain and 64 / 16 leaves 4 streams, so 196 go. Without targets only the cap of 16
  // applies: 40 streams lose 24.
  const Case cases[] = {
      {"within every limit", sized(4, 16), 4, 16, 44100, 2, 0, {}},
      {"no targets keeps 16 streams", sized(40, 0), 16, 0, 44100, 2, 0, {"24 streams over the caps of 16 streams and 64 outputs"}},
      {"streams x targets over 64", sized(8, 10), 6, 10, 44100, 2, 0, {"2 streams over the caps of 16 streams and 64 outputs"}},
      {"the flood", sized(200, 5000), 4, 16, 44100, 2, 0,
       {"4984 targets over the cap of 16", "196 streams over the caps of 16 streams and 64 outputs"}},
      {"port 0", [](backend::DeviceConfig& c) { c = config_of(1, 3); c.targets[1].port = 0; }, 1, 2, 44100, 2, 0,
       {"1 target without a port 1-65535"}},
      {"rate 4e9", [](backend::DeviceConfig& c) { c.audio.sample_rate = 4'000'000'000u; }, 0, 0, 44100, 2, 0,
       {"sample rate 4000000000 Hz replaced by 44100"}},
      {"rate 0", [](backend::DeviceConfig& c) { c.audio.sample_rate = 0; }, 0, 0, 44100, 2, 0,
       {"sample rate 0 Hz replaced by 44100"}},
      {"rate 11025 kept", [](backend::DeviceConfig& c) { c.audio.sample_rate = 11025; }, 0, 0, 11025, 2, 0, {}},
      {"rate 44101", [](backend::DeviceConfig& c) { c.audio.sample_rate = 44101; }, 0, 0, 44100, 2, 0,
       {"sample rate 44101 Hz replaced by 44100"}},
      {"mono kept", [](backend::DeviceConfig& c) { c.audio.channels = 1; }, 0, 0, 44100, 1, 0, {}},
      {"no channels", [](backend::DeviceConfig& c) { c.audio.channels = 0; }, 0, 0, 44100, 2, 0,
       {"0 channels replaced by 2"}},
      {"seven channels", [](backend::DeviceConfig& c) { c.audio.channels = 7; }, 0, 0, 44100, 2, 0,
       {"7 channels replaced by 2"}},
      {"bit rates", [](backend::DeviceConfig& c) {
         c = config_of(4, 1);
         // At 44100 Hz only 320 of these four rates can be sent; 1000, 0 and 8 cannot. All four
         // streams stay in the configuration and three are counted in the note.
         c.streams[0].bitrate = 1000;
         c.streams[1].bitrate = 0;
         c.streams[2].bitrate = 320;
         c.streams[3].bitrate = 8;
       }, 4, 1, 44100, 2, 3, {"3 streams at a bit rate MP3 cannot be sent at"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts from the defaults, so rows that touch only the audio settings end with no streams and
    // no targets.
    backend::DeviceConfig config;
    c.change(config);
    // Cleaning edits the configuration in place and returns the notes, so the checks below look at
    // both.
    const auto cleaning = backend::clean_config(config);
    EXPECT_EQ(config.streams.size(), c.streams);
    EXPECT_EQ(config.targets.size(), c.targets);
    EXPECT_LE(config.streams.size() * config.targets.size(), backend::kMaxOutputs);
    EXPECT_EQ(config.audio.sample_rate, c.rate);
    EXPECT_EQ(config.audio.channels, c.channels);
    // The backend's own flag is left as it came.
    EXPECT_TRUE(std::all_of(config.streams.begin(), config.streams.end(), [](const auto& s) { return s.supported; }));
    // The bit rates are judged at the sample rate left after cleaning, not at the one the row put
    // in.
    EXPECT_EQ(std::count_if(config.streams.begin(), config.streams.end(),
                            [&](const auto& s) { return !backend::is_lame_bitrate(s.bitrate, config.audio.sample_rate); }),
              static_cast<std::ptrdiff_t>(c.odd_bitrates));
    EXPECT_EQ(cleaning.dropped, c.dropped);
    // A cleaned configuration stays as it is when cleaned again (at the next
    // start), and notes again only the streams it keeps without sending.
    const auto again = config;
    // Only the bit rate note may come back, since those streams are still there. It is taken from
    // the end of the row's list, so a row that expects other notes too must list this one last.
    std::vector<std::string> still;
    if (c.odd_bitrates > 0) still.push_back(c.dropped.back());
    EXPECT_EQ(backend::clean_config(config).dropped, still);
    EXPECT_EQ(config, again);
  }
}

TEST(ConfigLimits, ABitRateMustBeOneTheSampleRateCarriesInMp3) {
  // One row: a bit rate, a sample rate before cleaning, and whether a stream may be sent with that
  // pair.
  struct Case {
    std::uint32_t kbps;
    std::uint32_t hz;  // as the backend sends it
    bool sent;
  };
  // The same bit rate can pass in one group and fail in another: 24 is fine at 22050 Hz but not at
  // 32000, and 144 is fine at 22050 but not at 44100 or 8000. A sample rate of 0 or 22051 becomes
  // 44100 first, which is why 320 passes there and 8 does not.
  const Case cases[] = {
      // MPEG-1: 32 to 320.
      {320, 44100, true}, {320, 48000, true}, {32, 32000, true}, {160, 44100, true},
      {8, 44100, false}, {16, 48000, false}, {24, 32000, false}, {144, 44100, false}, {0, 44100, false},
      // MPEG-2: 8 to 160, with 144.
      {8, 16000, true}, {144, 22050, true}, {160, 24000, true}, {24, 22050, true},
      {320, 22050, false}, {192, 24000, false}, {176, 16000, false},
      // MPEG-2.5: 8 to 64.
      {8, 8000, true}, {64, 11025, true}, {56, 12000, true},
      {80, 11025, false}, {144, 8000, false}, {128, 12000, false},
      // Checked at the rate the configuration keeps, the default for an odd one.
      {320, 0, true}, {320, 22051, true}, {8, 0, false},
      {1000, 48000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.kbps) + " kbit/s at " + std::to_string(c.hz) + " Hz");
    auto config = config_of(1, 1);
    config.audio.sample_rate = c.hz;
    config.streams[0].bitrate = c.kbps;
    const auto cleaning = backend::clean_config(config);
    EXPECT_TRUE(config.streams[0].supported);
    // This has to run after cleaning and use the rate kept in the configuration. With the raw rate
    // of 0 or 22051, the rows that expect 320 to pass would fail.
    EXPECT_EQ(backend::is_lame_bitrate(c.kbps, config.audio.sample_rate), c.sent);
    // Searches for the one note instead of comparing the list, because rows with an odd sample
    // rate also get a note about that rate.
    const bool warned = std::find(cleaning.dropped.begin(), cleaning.dropped.end(),
                                  "1 stream at a bit rate MP3 cannot be sent at") != cleaning.dropped.end();
    EXPECT_EQ(warned, !c.sent);
  }
  // A sample rate LAME does not take carries nothing.
  EXPECT_FALSE(backend::is_lame_bitrate(128, 44101));
  // The backend's own refusal stays its own: not counted again.
  auto refused = config_of(1, 1);
  // 320 kbit/s at 22050 Hz would normally be noted. With the flag already false the stream is
  // passed over, so cleaning reports nothing at all.
  refused.streams[0].supported = false;
  refused.streams[0].bitrate = 320;
  refused.audio.sample_rate = 22050;
  EXPECT_FALSE(backend::clean_config(refused).trimmed());
}

TEST(ConfigLimits, ChannelsPastTheCapAreDroppedFromTheEnd) {
  backend::DeviceConfig config;
  // Numbered slugs make it visible which end was cut: 80000 - 256 = 79744 are dropped, and c0 to
  // c255 remain.
  for (std::size_t i = 0; i < 80'000; ++i) config.channels.push_back(api::ChannelRef{"c" + std::to_string(i), ""});
  const auto cleaning = backend::clean_config(config);
  EXPECT_EQ(cleaning.dropped, std::vector<std::string>{"79744 channels over the cap of 256"});
  // Stops the test on a wrong size, because front and back below must not be called on an empty
  // list.
  ASSERT_EQ(config.channels.size(), backend::kMaxChannels);
  EXPECT_EQ(config.channels.front().slug, "c0");
  EXPECT_EQ(config.channels.back().slug, "c255");

  // Exactly 256 channels are within the cap, so cleaning leaves them alone and notes nothing. One
  // more is dropped again, with the note in the singular.
  const auto at_cap = config;
  EXPECT_FALSE(backend::clean_config(config).trimmed());
  EXPECT_EQ(config, at_cap);
  config.channels.push_back(api::ChannelRef{"one-more", ""});
  EXPECT_EQ(backend::clean_config(config).dropped, std::vector<std::string>{"1 channel over the cap of 256"});
  EXPECT_EQ(config, at_cap);
}

TEST(ConfigLimits, IdentifiersAreRefusedWhenTooLongOrHoldingAControlCharacter) {
  // Parentheses ask for that many copies of the letter; braces would be taken as a list of
  // characters. Together the two strings sit on either side of the limit, at 256 and 257
  // characters.
  const std::string longest(backend::kIdentifierChars, 'x');
  const std::string too_long = longest + "x";
  // The fault is the expected message, made of the field's path and the reason, or no value when
  // the configuration is accepted. Paths into lists carry no index.
  struct Case {
    std::string_view what;
    std::function<void(backend::DeviceConfig&)> change;
    std::optional<std::string> fault;
  };
  const Case cases[] = {
      {"all at their longest", [&](backend::DeviceConfig& c) {
         // Puts every identifier set here at exactly 256 characters at once, which shows that the
         // limit itself is still allowed.
         c.config_version = c.radio.codename = c.source.username = longest;
         c.streams[0].mount = c.streams[0].format = c.targets[0].host = longest;
         c.min_app_version = c.channel->slug = c.channels[0].slug = longest;
       }, std::nullopt},
      {"long config_version", [&](backend::DeviceConfig& c) { c.config_version = too_long; },
       "config_version is longer than 256 characters"},
      // Sent back in no head, matched whole as before.
      {"control in config_version", [](backend::DeviceConfig& c) { c.config_version = "v\r\n2"; }, std::nullopt},
      {"long codename", [&](backend::DeviceConfig& c) { c.radio.codename = too_long; },
       "radio.codename is longer than 256 characters"},
      {"long min_app_version", [&](backend::DeviceConfig& c) { c.min_app_version = too_long; },
       "min_app_version is longer than 256 characters"},
      // Kept whole in "state.json" and sent to every server as it is.
      {"long source user name", [&](backend::DeviceConfig& c) { c.source.username = too_long; },
       "source.username is longer than 256 characters"},
      {"line break in source user name", [](backend::DeviceConfig& c) { c.source.username = "src\r\nX: y"; },
       "source.username holds a control character"},
      {"escape in slug", [](backend::DeviceConfig& c) { c.channel->slug = "main\x1b[2J"; },
       "channel.slug holds a control character"},
      {"next line (C1) in mount", [](backend::DeviceConfig& c) { c.streams[0].mount = "/live\u0085"; },
       "streams.mount holds a control character"},
      {"tab in channel list slug", [](backend::DeviceConfig& c) { c.channels[0].slug = "a\tb"; },
       "channels.slug holds a control character"},
      {"long mount", [&](backend::DeviceConfig& c) { c.streams[0].mount = too_long; },
       "streams.mount is longer than 256 characters"},
      {"line break in format", [](backend::DeviceConfig& c) { c.streams[0].format = "mp3\n"; },
       "streams.format holds a control character"},
      {"delete in host", [](backend::DeviceConfig& c) { c.targets[0].host = "h\x7f"; },
       "targets.host holds a control character"},
      // Characters, not bytes: 256 two-byte letters are within the limit.
      {"long in bytes only", [](backend::DeviceConfig& c) {
         // Cleared first, since the two characters of the host from config_of would push the total
         // to 258. The loop then adds 256 letters of two bytes each: 512 bytes, but still 256
         // characters.
         c.targets[0].host.clear();
         for (std::size_t i = 0; i < backend::kIdentifierChars; ++i) c.targets[0].host += "\xc3\xa9";
       }, std::nullopt},
  };
  for (const auto& c : cases) {
    auto config = config_of(1, 1);
    // config_of fills in neither the channel nor the channel list. Both must exist before the
    // change runs, because rows write through c.channel and c.channels[0].
    config.channel = api::ChannelRef{"main", "Main"};
    config.channels = {api::ChannelRef{"main", "Main"}};
    c.change(config);
    EXPECT_EQ(backend::identifier_fault(config), c.fault) << c.what;
  }
  // The desired state has its own check, with the same two rules applied to its input device. An
  // absent device has no fault.
  backend::Desired desired;
  EXPECT_EQ(backend::identifier_fault(desired), std::nullopt);
  desired.input_device = too_long;
  EXPECT_EQ(backend::identifier_fault(desired), "desired.input_device is longer than 256 characters");
  // Well under the length limit, so only the escape character at the end can cause the refusal.
  desired.input_device = "alsa_input.pci\x1b";
  EXPECT_EQ(backend::identifier_fault(desired), "desired.input_device holds a control character");
}
