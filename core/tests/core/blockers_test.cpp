// The go-on-air blockers, `busy`, `notSendingReason` and the stand-alone
// status list, as tables over both modes.

#include "core/core.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kb_core_test {
namespace {

namespace kb = kestrun_broadcaster_core;
using kb::api::Blocker;
using kb::api::CoreError;
using kb::api::Role;
using kb::api::TransitionPart;
using kb::api::TransitionState;
using kb::core::State;

// Name and mount are derived from the id, so stream(2, "Mp3") is "s2" at "/s2" with 128 kbit/s.
// The format is stored exactly as given, letter case included, because the tables rely on passing
// "mp3", "Mp3" and "aac" unchanged.
kb::backend::StreamWire stream(std::int64_t id, std::string format, bool supported = true) {
  kb::backend::StreamWire s;
  s.id = id;
  s.name = "s" + std::to_string(id);
  s.mount = "/s" + std::to_string(id);
  s.bitrate = 128;
  s.format = std::move(format);
  s.supported = supported;
  return s;
}

// Logged in, reachable, configured with one MP3 stream and one target: ready.
State ready() {
  // Each Kestrun case starts from this state and breaks one or two things, so anything missing
  // here would make unrelated cases fail with an earlier blocker.
  State st;
  st.persisted.mode = kb::api::Mode::Kestrun;
  st.persisted.device_id = "dev";
  st.device_token = "token";
  st.source_password = "secret";
  kb::backend::DeviceConfig c;
  c.streams = {stream(1, "mp3")};
  // The target is filled by position, so its values depend on the member order of the target type.
  c.targets = {{"t", "t.example", 8000, false}};
  st.persisted.config = c;
  st.backend.reachable = true;
  return st;
}

// Sets no token, device id or configuration, so the cases built on it also show that stand-alone
// mode needs none of them. The capitals in "MP3" make the ready case cover the format comparison
// ignoring letter case.
State standalone() {
  State st;
  st.persisted.mode = kb::api::Mode::Standalone;
  kb::api::ServerProfile p;
  p.id = "p";
  p.format = "MP3";
  st.persisted.profiles = {p};
  return st;
}

// Replaces the whole transition but leaves the role alone, so a case combines the two by setting
// the role itself. Whether the handover blocks depends on both state and part: Requested with Take
// does, Completed with Take or Requested with Other does not.
void handover(State& st, TransitionState state, std::optional<TransitionPart> part) {
  st.persisted.role_state.transition = kb::backend::Transition{"tr", state, part};
}

// One row of the table. The state is held as a function, not a value, so it is built only when its
// test runs and no test can change another's. An empty expected value means going on air is
// allowed.
struct BlockerCase {
  const char* name;
  std::function<State()> make;
  std::optional<Blocker> expected;
};
// GoogleTest finds this through the namespace of its argument, so it has to stay beside
// BlockerCase. With it a failing parameter is printed as its name instead of as raw bytes.
void PrintTo(const BlockerCase& c, std::ostream* os) { *os << c.name; }

// Combines a base state with one change into a maker for the tables. Base and change are captured
// by value, since the maker outlives the lambda passed in; every call starts again from a fresh
// base.
template <typename F>
std::function<State()> from(State (*base)(), F change) {
  return [base, change] {
    State st = base();
    change(st);
    return st;
  };
}

// Rows that set two causes at once pin the order of the checks: in Kestrun mode login comes first,
// then on air, maintenance, revoked, update required and a running handover. A new blocker needs
// such a pair against its neighbour. Names become part of the test names, so they must be unique
// and hold only letters, digits and underscores.
const BlockerCase kBlockerCases[] = {
    {"ReadyKestrun", ready, std::nullopt},
    {"NoToken", from(ready, [](State& s) { s.device_token.reset(); }), Blocker::NotLoggedIn},
    {"NoDeviceId", from(ready, [](State& s) { s.persisted.device_id.reset(); }), Blocker::NotLoggedIn},
    {"NoModeCountsAsKestrun", from(ready, [](State& s) {
       // Dropping the mode alone would still give a ready state and prove little. With the token
       // gone too, NotLoggedIn shows that the Kestrun checks ran; the stand-alone ones would have
       // ended in NoProfiles, as there are no profiles here.
       s.persisted.mode.reset();
       s.device_token.reset();
     }), Blocker::NotLoggedIn},
    {"NotLoggedInBeatsOnAir", from(ready, [](State& s) {
       s.device_token.reset();
       s.persisted.role_state.role = Role::OnAir;
     }), Blocker::NotLoggedIn},
    {"OnAir", from(ready, [](State& s) { s.persisted.role_state.role = Role::OnAir; }), Blocker::AlreadyOnAir},
    {"OnAirBeatsMaintenance", from(ready, [](State& s) {
       s.persisted.role_state.role = Role::OnAir;
       s.maintenance = true;
     }), Blocker::AlreadyOnAir},
    {"Maintenance", from(ready, [](State& s) {
       s.maintenance = true;
       s.backend.revoked = true;
     }), Blocker::Maintenance},
    {"Revoked", from(ready, [](State& s) {
       s.backend.revoked = true;
       s.update_required = true;
     }), Blocker::DeviceRevoked},
    {"UpdateRequired", from(ready, [](State& s) {
       s.update_required = true;
       handover(s, TransitionState::Requested, TransitionPart::Take);
     }), Blocker::UpdateRequired},
    {"HandoverRequestedToTake", from(ready, [](State& s) { handover(s, TransitionState::Requested, TransitionPart::Take); }),
     Blocker::TransitionInProgress},
    {"HandoverReleasedToRelease",
     from(ready, [](State& s) { handover(s, TransitionState::Released, TransitionPart::Release); }),
     Blocker::TransitionInProgress},
    {"HandoverCompleted", from(ready, [](State& s) { handover(s, TransitionState::Completed, TransitionPart::Take); }),
     std::nullopt},
    {"HandoverOfOthers", from(ready, [](State& s) { handover(s, TransitionState::Requested, TransitionPart::Other); }),
     std::nullopt},
    {"Unreachable", from(ready, [](State& s) {
       // Both fields matter: the backend has to be unreachable and have a time since when. The
       // next row sets only the first, and the decision then passes on to the configuration.
       s.backend.reachable = false;
       s.backend.unreachable_since = "2026-01-01T00:00:00Z";
     }), Blocker::BackendUnreachable},
    {"NeverReachedIsDecidedByTheConfiguration", from(ready, [](State& s) {
       s.backend.reachable = false;
       s.persisted.config.reset();
     }), Blocker::NoConfig},
    {"NoConfig", from(ready, [](State& s) { s.persisted.config.reset(); }), Blocker::NoConfig},
    {"NoConfigWithPasswordRefused", from(ready, [](State& s) {
       // A recorded password error replaces the general NoConfig with the more exact reason,
       // though the configuration is missing in both cases.
       s.persisted.config.reset();
       s.config_error = CoreError::source_password_unavailable();
     }), Blocker::SourcePasswordUnavailable},
    {"NoSourcePassword", from(ready, [](State& s) { s.source_password.reset(); }), Blocker::NoConfig},
    {"ChannelChangeInFlight", from(ready, [](State& s) { s.channel_change_in_flight = true; }), Blocker::NoConfig},
    {"ConfigUnconfirmed", from(ready, [](State& s) { s.config_unconfirmed = true; }), Blocker::NoConfig},
    {"ChannelPending", from(ready, [](State& s) { s.persisted.channel_pending = "jazz"; }), Blocker::NoConfig},
    {"NotEnabledBeatsMissingConfig", from(ready, [](State& s) {
       // The backend's last error is looked at before the configuration, so the user is told about
       // the account rather than about a missing configuration.
       s.backend.last_error = CoreError::broadcaster_not_enabled();
       s.persisted.config.reset();
     }), Blocker::BroadcasterNotEnabled},
    {"OnlyAac", from(ready, [](State& s) { s.persisted.config->streams = {stream(1, "aac")}; }), Blocker::NoStreams},
    {"Mp3NotSupported", from(ready, [](State& s) { s.persisted.config->streams = {stream(1, "mp3", false)}; }),
     Blocker::NoStreams},
    {"NoTargets", from(ready, [](State& s) { s.persisted.config->targets.clear(); }), Blocker::NoStreams},
    {"Mp3InCapitals", from(ready, [](State& s) { s.persisted.config->streams = {stream(1, "aac"), stream(2, "Mp3")}; }),
     std::nullopt},
    {"StandaloneReady", standalone, std::nullopt},
    {"StandaloneIgnoresTheLogin", from(standalone, [](State& s) { s.device_token.reset(); }), std::nullopt},
    {"StandaloneOnAir", from(standalone, [](State& s) {
       // Stand-alone mode reads its own on-air flag, not the role state, and as in Kestrun mode
       // being on air comes before maintenance.
       s.persisted.standalone.on_air = true;
       s.maintenance = true;
     }), Blocker::AlreadyOnAir},
    {"StandaloneMaintenance", from(standalone, [](State& s) {
       s.maintenance = true;
       s.persisted.profiles.clear();
     }), Blocker::Maintenance},
    {"StandaloneNoProfiles", from(standalone, [](State& s) { s.persisted.profiles.clear(); }), Blocker::NoProfiles},
    {"StandaloneOnlyDisabled", from(standalone, [](State& s) { s.persisted.profiles[0].enabled = false; }),
     Blocker::NoProfiles},
    {"StandaloneOnlyOgg", from(standalone, [](State& s) { s.persisted.profiles[0].format = "ogg"; }),
     Blocker::NoProfiles},
};

class GoOnAirBlocker : public ::testing::TestWithParam<BlockerCase> {};

// Compares optionals, so a row passes when both sides are empty or both hold the same blocker.
TEST_P(GoOnAirBlocker, Case) { EXPECT_EQ(GetParam().make().go_on_air_blocker(), GetParam().expected); }

// The generator puts the row's name in place of an index, which gives test names such as
// Table/GoOnAirBlocker.Case/NoTargets.
INSTANTIATE_TEST_SUITE_P(Table, GoOnAirBlocker, ::testing::ValuesIn(kBlockerCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Turns a blocker into the error shown for it. Only BackendUnreachable borrows text from the last
// backend error, and only if that error is itself of the unreachable kind.
TEST(BlockerError, BackendUnreachableCarriesTheBackendsTextWhenItIsOfThatKind) {
  State st = ready();
  EXPECT_EQ(st.blocker_error(Blocker::BackendUnreachable), CoreError::backend_unreachable(""));
  st.backend.last_error = CoreError::backend_unreachable("connection refused");
  EXPECT_EQ(st.blocker_error(Blocker::BackendUnreachable), CoreError::backend_unreachable("connection refused"));
  // An error of another kind must not leak its text: "teapot" is dropped and the text is empty
  // again, as with no error at all.
  st.backend.last_error = CoreError::backend("teapot");
  EXPECT_EQ(st.blocker_error(Blocker::BackendUnreachable), CoreError::backend_unreachable(""));
  // The last error is still set here, which shows that other blockers map to their own error
  // whatever the backend said.
  EXPECT_EQ(st.blocker_error(Blocker::NoProfiles), CoreError::no_profiles());
  EXPECT_EQ(st.blocker_error(Blocker::SourcePasswordUnavailable), CoreError::source_password_unavailable());
}

// Here sending is an input, handed to not_sending_reason, while busy and reason are the expected
// results.
struct BusyCase {
  const char* name;
  std::function<State()> make;
  bool sending;
  bool busy;
  std::optional<Blocker> reason;
};
void PrintTo(const BusyCase& c, std::ostream* os) { *os << c.name; }

// Differs from ready() in the role alone, so a result that changes between the two comes from
// being on air.
State on_air() {
  State st = ready();
  st.persisted.role_state.role = Role::OnAir;
  return st;
}

// Busy follows from being on air or from a handover this device takes part in, not from sending:
// the two plain on_air rows differ only in sending and are both busy. A reason is expected only
// when on air, not sending and with a specific cause; a merely missing configuration gives none.
const BusyCase kBusyCases[] = {
    {"StandaloneOff", standalone, false, false, std::nullopt},
    {"StandaloneOn", from(standalone, [](State& s) { s.persisted.standalone.on_air = true; }), false, true,
     std::nullopt},
    {"StandaloneIgnoresTheRoleState", from(standalone, [](State& s) { s.persisted.role_state.role = Role::OnAir; }),
     false, false, std::nullopt},
    {"Standby", ready, false, false, std::nullopt},
    {"StandbyTakingOver", from(ready, [](State& s) { handover(s, TransitionState::Released, TransitionPart::Take); }),
     false, true, std::nullopt},
    {"StandbyHandoverOfOthers",
     from(ready, [](State& s) { handover(s, TransitionState::Released, TransitionPart::Other); }), false, false,
     std::nullopt},
    {"OnAirSending", on_air, true, true, std::nullopt},
    {"OnAirReadyButNotSending", on_air, false, true, std::nullopt},
    {"OnAirNotEnabled", from(on_air, [](State& s) { s.backend.last_error = CoreError::broadcaster_not_enabled(); }),
     false, true, Blocker::BroadcasterNotEnabled},
    {"OnAirSendingHidesTheReason",
     from(on_air, [](State& s) { s.backend.last_error = CoreError::broadcaster_not_enabled(); }), true, true,
     std::nullopt},
    {"OnAirWithoutConfig", from(on_air, [](State& s) { s.persisted.config.reset(); }), false, true, std::nullopt},
    {"OnAirPasswordRefused", from(on_air, [](State& s) {
       // The configuration itself is still there; the recorded error is what names the reason, in
       // contrast to the row above without a configuration, which has none.
       s.source_password.reset();
       s.config_error = CoreError::source_password_unavailable();
     }), false, true, Blocker::SourcePasswordUnavailable},
    {"OnAirOnlyAac", from(on_air, [](State& s) { s.persisted.config->streams = {stream(1, "aac")}; }), false, true,
     Blocker::NoStreams},
};

class BusyAndReason : public ::testing::TestWithParam<BusyCase> {};

TEST_P(BusyAndReason, Case) {
  // The state is const, so both queries must stay callable without changing it.
  const State st = GetParam().make();
  EXPECT_EQ(st.busy(), GetParam().busy);
  EXPECT_EQ(st.not_sending_reason(GetParam().sending), GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(Table, BusyAndReason, ::testing::ValuesIn(kBusyCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(StateRole, StandaloneModeFollowsItsFlagAndOtherwiseTheRoleState) {
  State st = standalone();
  // The two on-air sources are set to disagree, so the result shows which one the mode reads.
  st.persisted.role_state.role = Role::OnAir;
  EXPECT_EQ(st.role(), Role::Standby) << "the role state does not count in stand-alone mode";
  st.persisted.standalone.on_air = true;
  EXPECT_EQ(st.role(), Role::OnAir);
  State k = ready();
  k.persisted.standalone.on_air = true;
  EXPECT_EQ(k.role(), Role::Standby) << "the stand-alone flag does not count in Kestrun mode";
  k.persisted.role_state.role = Role::OnAir;
  EXPECT_EQ(k.role(), Role::OnAir);
  k.persisted.mode.reset();
  EXPECT_EQ(k.role(), Role::OnAir) << "no mode counts as Kestrun mode";
}

// Four profiles go in and three entries come out. Stream ids are positions in the resulting list,
// so the disabled profile at the front must not use one up: "ice" is second in the input but gets
// 0.
TEST(StandaloneSinkStatuses, OneEntryPerEnabledProfileWithTheRunningStatusShowingThrough) {
  using kb::api::ServerKind;
  using kb::api::SinkState;
  kb::api::ServerProfile off;
  off.id = "off";
  off.enabled = false;
  kb::api::ServerProfile ice;
  ice.id = "ice";
  ice.name = "Ice";
  ice.host = "ice.example";
  ice.mount = "/live";
  ice.bitrate = 192;
  // Covers two rules at once: the mount of a Shoutcast 2 profile is shown as "#" plus its stream
  // id, here "#3", and an "ogg" format makes the entry Unsupported.
  kb::api::ServerProfile sc2;
  sc2.id = "sc2";
  sc2.name = "Two";
  sc2.kind = ServerKind::Shoutcast2;
  sc2.stream_id = 3;
  sc2.format = "ogg";
  // A Shoutcast 1 profile shows an empty mount, even though one is set here.
  kb::api::ServerProfile sc1;
  sc1.id = "sc1";
  sc1.name = "One";
  sc1.kind = ServerKind::Shoutcast1;
  sc1.mount = "/ignored";

  // Matched to its profile by profile_id. State, since and the counters show through, while the
  // stream id 99 and mount "stale" are wrong on purpose: the list must replace them with 2 and ""
  // from the profile.
  kb::api::SinkStatus running;
  running.profile_id = "sc1";
  running.state = SinkState::Connected;
  running.since = "2026-01-01T00:00:00Z";
  running.bytes_sent = 4096;
  running.reconnects = 2;
  running.stream_id = 99;
  running.mount = "stale";

  const auto list = kb::core::standalone_sink_statuses({off, ice, sc2, sc1}, {running}, 44100);
  // Stops the test here on a wrong size, as the checks below index the list.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].stream_id, 0);
  EXPECT_EQ(list[0].profile_id, "ice");
  EXPECT_EQ(list[0].state, SinkState::Idle);
  EXPECT_EQ(list[0].mount, "/live");
  EXPECT_EQ(list[0].bitrate, 192u);
  EXPECT_EQ(list[0].target, "Ice");
  EXPECT_EQ(list[0].stream_name, "Ice");
  // Asks the profile for the expected address, so the rule for building it is not repeated here.
  EXPECT_EQ(list[0].listen_url, ice.effective_listen_url());
  EXPECT_EQ(list[1].stream_id, 1);
  EXPECT_EQ(list[1].state, SinkState::Unsupported);
  EXPECT_EQ(list[1].error_code, "unsupported_format");
  EXPECT_EQ(list[1].error, "format ogg is not supported");
  EXPECT_EQ(list[1].mount, "#3");
  EXPECT_EQ(list[2].stream_id, 2);
  EXPECT_EQ(list[2].state, SinkState::Connected);
  EXPECT_EQ(list[2].since, "2026-01-01T00:00:00Z");
  EXPECT_EQ(list[2].bytes_sent, 4096u);
  EXPECT_EQ(list[2].reconnects, 2u);
  EXPECT_EQ(list[2].mount, "");
  EXPECT_EQ(list[2].profile_id, "sc1");
}

// What is sent, judged at the engine's rate whatever the configuration says
// now, and each reason a stream or profile is never sent, with its own code.
struct SendCase {
  const char* name;
  kb::api::Mode mode;
  // The rate that decides. Where it differs from config_rate, the row proves that the
  // configuration's rate is not consulted.
  std::uint32_t engine_rate;
  std::uint32_t config_rate;  // Kestrun mode only
  std::uint32_t kbps;
  std::string format;
  bool backend_flag;  // Kestrun mode only
  // When set, it drives every check: the status is Unsupported with this code and text, and the
  // mode's blocker is expected, since the only stream or profile cannot be sent.
  std::optional<std::string> code;  // none: sent
  std::string text;
};

TEST(Sending, EachStreamAndProfileIsSentOnlyAtABitRateTheEnginesRateCarriesAndShowsWhyNot) {
  using kb::api::Mode;
  using kb::api::SinkState;
  const std::string bitrate = "unsupported_bitrate";
  // The reasons have an order: format, then the backend's flag, then bit rate. So "aac" with the
  // flag off reports the format, and 320 at 22050 with the flag off reports the backend. The
  // bit-rate rows rest on the MP3 tables: 22050 Hz is MPEG-2, which has 144 but ends at 160, while
  // 44100 Hz is MPEG-1, which has 192 but no 144.
  const std::vector<SendCase> cases = {
      {"kestrun 192 at 44100", Mode::Kestrun, 44100, 44100, 192, "mp3", true, std::nullopt, ""},
      {"kestrun 192, configuration moved to 44100 while the engine runs at 22050", Mode::Kestrun, 22050, 44100, 192,
       "mp3", true, bitrate, "bit rate 192 kbit/s is not supported at 22050 Hz"},
      {"kestrun 192, configuration moved to 22050 while the engine runs at 44100", Mode::Kestrun, 44100, 22050, 192,
       "mp3", true, std::nullopt, ""},
      {"kestrun 144 at 22050 (MPEG-2 only)", Mode::Kestrun, 22050, 22050, 144, "mp3", true, std::nullopt, ""},
      {"kestrun 144 at 44100", Mode::Kestrun, 44100, 44100, 144, "mp3", true, bitrate,
       "bit rate 144 kbit/s is not supported at 44100 Hz"},
      {"kestrun refused by the backend", Mode::Kestrun, 44100, 44100, 128, "mp3", false, "unsupported_by_backend",
       "the backend marks this stream unsupported"},
      {"kestrun refused by the backend before its bit rate", Mode::Kestrun, 22050, 22050, 320, "MP3", false,
       "unsupported_by_backend", "the backend marks this stream unsupported"},
      {"kestrun another format before the backend", Mode::Kestrun, 44100, 44100, 128, "aac", false,
       "unsupported_format", "format aac is not supported"},
      {"stand-alone 192 at 44100", Mode::Standalone, 44100, 0, 192, "mp3", true, std::nullopt, ""},
      {"stand-alone 64 at 22050", Mode::Standalone, 22050, 0, 64, "mp3", true, std::nullopt, ""},
      {"stand-alone 192 at 22050", Mode::Standalone, 22050, 0, 192, "mp3", true, bitrate,
       "bit rate 192 kbit/s is not supported at 22050 Hz"},
      {"stand-alone 80 at 8000", Mode::Standalone, 8000, 0, 80, "mp3", true, bitrate,
       "bit rate 80 kbit/s is not supported at 8000 Hz"},
      {"stand-alone another format", Mode::Standalone, 22050, 0, 192, "ogg", true, "unsupported_format",
       "format ogg is not supported"},
  };
  for (const auto& c : cases) {
    // All rows share one test, so this trace is what names the failing row. These names contain
    // spaces and could not serve as test names.
    SCOPED_TRACE(c.name);
    std::vector<kb::api::SinkStatus> list;
    State st;
    if (c.mode == Mode::Kestrun) {
      st = ready();
      // A reference into st, so it must be taken after st has been assigned; the edits below then
      // reach the state that go_on_air_blocker reads.
      auto& config = *st.persisted.config;
      config.audio.sample_rate = c.config_rate;
      config.streams[0].bitrate = c.kbps;
      config.streams[0].format = c.format;
      config.streams[0].supported = c.backend_flag;
      st.engine_rate = c.engine_rate;
      // No running statuses are passed, so a stream that can be sent shows as Idle.
      list = kb::core::config_sink_statuses(config, {}, st.engine_rate);
      // The yes-or-no answer, the status list and the blocker have to agree; a rule changed in
      // only one of them fails here.
      EXPECT_EQ(kb::core::sendable(config.streams[0], st.engine_rate), !c.code);
      EXPECT_EQ(st.go_on_air_blocker(), c.code ? std::optional(Blocker::NoStreams) : std::nullopt);
    } else {
      st = standalone();
      // Only rate, format and engine rate apply here; the backend's flag and the configuration
      // rate have no part in stand-alone mode.
      auto& profile = st.persisted.profiles[0];
      profile.bitrate = c.kbps;
      profile.format = c.format;
      st.engine_rate = c.engine_rate;
      list = kb::core::standalone_sink_statuses(st.persisted.profiles, {}, st.engine_rate);
      EXPECT_EQ(st.go_on_air_blocker(), c.code ? std::optional(Blocker::NoProfiles) : std::nullopt);
    }
    // A wrong size ends the whole test, so later rows are not run.
    ASSERT_EQ(list.size(), 1u);
    // The bit rate is reported for refused entries too, so the list still shows what was asked
    // for.
    EXPECT_EQ(list[0].bitrate, c.kbps);
    if (c.code) {
      EXPECT_EQ(list[0].state, SinkState::Unsupported);
      EXPECT_EQ(list[0].error_code, c.code);
      EXPECT_EQ(list[0].error, c.text);
    } else {
      EXPECT_EQ(list[0].state, SinkState::Idle);
      EXPECT_EQ(list[0].error_code, std::nullopt);
    }
  }
}

}  // namespace
}  // namespace kb_core_test
