// What each mode sends: the backend-managed outputs of a device
// configuration, the profile outputs with their numbering and requests.

#include "support/core_fixture.hpp"

#include "core/core.hpp"
#include "secrets/secret_store.hpp"

#include <gtest/gtest.h>

namespace kb_core_test {
namespace {

using kb::api::ServerKind;

// Turns device configurations and server profiles into output descriptions and checks them field
// by field. The table tests fill a local core state and pass it straight to the spec builders, so
// nothing goes on air, while the start_sinks tests store a state first and then watch the log, the
// sink list and the snapshot. This shared configuration has four streams and two targets, of which
// only streams 1 and 2 can be sent, giving four outputs. The request test at the end needs no core
// at all.
kb::backend::DeviceConfig two_rates_config() {
  kb::backend::DeviceConfig c;
  c.config_version = "v1";
  c.radio = {"kr", "Kestrun Radio"};
  c.source.username = "src";
  // The last field says whether the stream is supported. Stream 4 has a sendable format and is
  // held back by that flag alone, whereas stream 3 has the flag set and drops out because of its
  // format. The mixed case of "MP3" and "mp3" is deliberate input: upper case must be accepted
  // too.
  c.streams = {{1, "high", "/high", 128, "MP3", true},
               {2, "low", "/low", 64, "MP3", true},
               {3, "aac", "/aac", 128, "aac", true},
               {4, "held back", "/held", 128, "mp3", false}};
  // The last field selects TLS, so every sendable stream goes out once in plain form to "a" and
  // once encrypted to "b".
  c.targets = {{"a", "127.0.0.1", 9, false}, {"b", "127.0.0.1", 9, true}};
  c.audio.channels = 2;
  return c;
}

class DescriptionsTest : public CoreTest {};

// Keys read "stream id/target". An unusable configuration has two outcomes here: a missing
// configuration or password is an error, while having nothing to send, through formats or an empty
// target list, succeeds with an empty list.
TEST_F(DescriptionsTest, BackendManagedOutputsAsATable) {
  start();
  struct Case {
    const char* name;
    std::optional<kb::backend::DeviceConfig> config;
    std::optional<std::string> password;
    bool take;
    std::optional<CoreError::Kind> error;
    std::vector<std::string> keys;
    std::uint32_t engine_rate = 44100;
  };
  // The configuration says 44,100 Hz, but the engine runs at the rate it
  // started with, where MP3 lacks 192 kbit/s.
  auto moved_rate = two_rates_config();
  moved_rate.streams[0].bitrate = 192;
  auto only_unsendable = two_rates_config();
  // The braced list copies both elements before the assignment replaces the vector they come from.
  only_unsendable.streams = {only_unsendable.streams[2], only_unsendable.streams[3]};
  auto no_targets = two_rates_config();
  no_targets.targets.clear();
  const std::vector<Case> cases = {
      {"two rates, two targets", two_rates_config(), "pw", false, std::nullopt, {"1/a", "1/b", "2/a", "2/b"}},
      {"a take", two_rates_config(), "pw", true, std::nullopt, {"1/a", "1/b", "2/a", "2/b"}},
      {"no configuration", std::nullopt, "pw", false, CoreError::Kind::NoConfig, {}},
      {"no source password", two_rates_config(), std::nullopt, false, CoreError::Kind::NoConfig, {}},
      {"only aac and unsupported streams", only_unsendable, "pw", false, std::nullopt, {}},
      {"no targets", no_targets, "pw", false, std::nullopt, {}},
      {"192 kbit/s with the engine at 22050 Hz", moved_rate, "pw", false, std::nullopt, {"2/a", "2/b"}, 22050},
      {"192 kbit/s with the engine at 44100 Hz", moved_rate, "pw", false, std::nullopt, {"1/a", "1/b", "2/a", "2/b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kb::core::State st;
    st.persisted.config = c.config;
    st.source_password = c.password;
    st.engine_rate = c.engine_rate;
    // Read before the call so that it bounds the deadline from below; the upper bound reads the
    // clock again afterwards. A take allows about 120 s of fast retries, and the lower check
    // leaves one second of slack.
    const auto before = std::chrono::steady_clock::now();
    auto specs = core().build_specs(st, c.take);
    if (c.error) {
      ASSERT_FALSE(specs);
      EXPECT_EQ(specs.error().kind(), *c.error);
      continue;
    }
    ASSERT_TRUE(specs);
    std::vector<std::string> keys;
    for (const auto& s : *specs) {
      keys.push_back(s.key);
      EXPECT_EQ(s.fast_retry_until.has_value(), c.take);
      if (s.fast_retry_until) {
        EXPECT_GE(*s.fast_retry_until, before + std::chrono::seconds(119));
        EXPECT_LE(*s.fast_retry_until, std::chrono::steady_clock::now() + std::chrono::seconds(120));
      }
      // An empty kind marks an output as backend-managed rather than made from a profile.
      EXPECT_FALSE(s.kind.has_value());
      EXPECT_EQ(s.request.username, "src");
      EXPECT_EQ(s.request.password, "pw");
      EXPECT_EQ(s.request.name, "Kestrun Radio");
      EXPECT_EQ(s.request.description, "Kestrun Radio " + s.stream_name);
      // The burst is 1.5 s of audio: 128 kbit/s is 16,000 bytes per second, so 128 * 375 / 2 =
      // 24,000 bytes. At 64 kbit/s it is 12,000, still above the 8192 floor.
      EXPECT_EQ(s.request.burst, std::max<std::uint64_t>(s.request.bitrate * 375 / 2, 8192));
      EXPECT_EQ(s.request.tls, s.target == "b");
      EXPECT_FALSE(s.request.expect_continue);
    }
    // Order counts: streams in configuration order, and the targets within each. This also catches
    // a list that came back empty, for which the loop above checks nothing.
    EXPECT_EQ(keys, c.keys);
  }
}

TEST_F(DescriptionsTest, KestrunModeStartsOneEncoderPerBitRateLowestFirst) {
  auto state = quiet_state();
  state.mode = kb::api::Mode::Kestrun;
  state.role_state.role = kb::api::Role::OnAir;
  state.config = two_rates_config();
  write_state(state);
  store_secret(kb::secrets::kSourcePassword, "pw");
  kb_test::CapturedLog log;
  start();
  core().start_sinks(false);
  // Four sinks share two encoders because both targets of a stream take the same bit rate.
  EXPECT_TRUE(log.contains("on air: sinks started sinks=4 encoders=2 take=false standalone=false", "info"));
  std::vector<std::uint32_t> rates;
  for (const auto& h : *core().sinks.lock()) rates.push_back(h.spec().request.bitrate);
  // The configuration lists 128 before 64, so this order shows that the outputs were sorted by
  // rate.
  EXPECT_EQ(rates, (std::vector<std::uint32_t>{64, 64, 128, 128}));
  // A second start leaves them be.
  core().start_sinks(false);
  EXPECT_EQ(core().sinks.lock()->size(), 4u);
}

TEST_F(DescriptionsTest, KestrunModeWithoutAConfigurationShowsWhy) {
  auto state = quiet_state();
  state.mode = kb::api::Mode::Kestrun;
  state.role_state.role = kb::api::Role::OnAir;
  write_state(state);
  kb_test::CapturedLog log;
  auto& b = start();
  core().start_sinks(false);
  EXPECT_TRUE(log.contains("cannot go on air: ", "warning"));
  ASSERT_TRUE(b.snapshot().last_error);
  EXPECT_EQ(b.snapshot().last_error->kind(), CoreError::Kind::NoConfig);
  EXPECT_TRUE(core().sinks.lock()->empty());
}

// The number is the position among enabled profiles, counted before formats are looked at: A is 0,
// the unsendable B still uses up 1, and C is 2. D is disabled and takes no number.
TEST_F(DescriptionsTest, ProfileOutputsAreNumberedAmongTheEnabledProfiles) {
  start();
  kb::core::State st;
  st.persisted.mode = kb::api::Mode::Standalone;
  auto make = [](std::string id, std::string format, bool enabled) {
    kb::api::ServerProfile p;
    p.id = std::move(id);
    p.name = "name " + p.id;
    p.host = "127.0.0.1";
    p.mount = "/" + p.id;
    p.format = std::move(format);
    p.enabled = enabled;
    return p;
  };
  st.persisted.profiles = {make("A", "mp3", true), make("B", "aac", true), make("C", "MP3", true),
                           make("D", "mp3", false)};
  st.profile_passwords["A"] = "pa";
  const auto specs = core().standalone_specs(st);
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_EQ(specs[0].profile_id, "A");
  EXPECT_EQ(specs[0].stream_id, 0);
  EXPECT_EQ(specs[0].request.password, "pa");
  EXPECT_EQ(specs[1].profile_id, "C");
  EXPECT_EQ(specs[1].stream_id, 2);
  // A profile without a stored password still gets its output, with an empty password.
  EXPECT_EQ(specs[1].request.password, "");
  EXPECT_NE(specs[0].fingerprint, specs[1].fingerprint);

  const auto statuses = kb::core::standalone_sink_statuses(st.persisted.profiles, {}, st.engine_rate);
  // Statuses cover B as well, which has no spec, so its error can be shown; only the disabled D is
  // left out.
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(statuses[1].state, kb::api::SinkState::Unsupported);
  EXPECT_EQ(statuses[1].error_code, "unsupported_format");
  EXPECT_EQ(statuses[1].error, "format aac is not supported");
  EXPECT_EQ(statuses[2].stream_id, 2);

  // At 22,050 Hz MP3 lacks 192 kbit/s: that profile keeps its number and
  // gets no output, so nothing is sent at another rate than announced.
  st.engine_rate = 22050;
  st.persisted.profiles[0].bitrate = 192;
  const auto at_half = core().standalone_specs(st);
  ASSERT_EQ(at_half.size(), 1u);
  EXPECT_EQ(at_half[0].profile_id, "C");
  EXPECT_EQ(at_half[0].stream_id, 2);
}

struct RequestCase {
  const char* name;
  std::function<void(kb::api::ServerProfile&)> edit;
  std::function<void(const kb::icecast::transport::SourceRequest&)> check;
};

// Each case edits a fresh base profile, so no edit reaches the next case. At 40 kbit/s the formula
// gives 40 * 375 / 2 = 7500 bytes, which the floor raises to 8192.
TEST(ProfileRequest, FollowsTheProfile) {
  const std::vector<RequestCase> cases = {
      {"icecast defaults", [](auto&) {},
       [](const auto& r) {
         EXPECT_EQ(r.username, "source");
         EXPECT_EQ(r.name, "prof");
         EXPECT_EQ(r.description, "prof");
         EXPECT_TRUE(r.expect_continue);
         EXPECT_EQ(r.burst, 128u * 375 / 2);
         EXPECT_EQ(r.user_agent, "KestrunBroadcaster/9.9.9");
         EXPECT_EQ(r.sample_rate, 48000u);
       }},
      {"blank user name", [](auto& p) { p.username = "  "; }, [](const auto& r) { EXPECT_EQ(r.username, "source"); }},
      {"station name and description",
       [](auto& p) {
         // The spaces must survive: a station name is passed on as typed, though a user name of
         // blanks alone counts as missing.
         p.station_name = " Station ";
         p.description = "About";
       },
       [](const auto& r) {
         EXPECT_EQ(r.name, " Station ");
         EXPECT_EQ(r.description, "About");
       }},
      {"station name alone", [](auto& p) { p.station_name = "Station"; },
       [](const auto& r) { EXPECT_EQ(r.description, "Station"); }},
      {"low bit rate", [](auto& p) { p.bitrate = 40; }, [](const auto& r) { EXPECT_EQ(r.burst, 8192u); }},
      {"shoutcast2 without a stream id",
       [](auto& p) {
         p.kind = ServerKind::Shoutcast2;
         // Stream id 0 stands for "not set" and becomes sid 1; other ids, such as 7 below, pass
         // through.
         p.stream_id = 0;
       },
       [](const auto& r) {
         EXPECT_EQ(r.sid, 1u);
         EXPECT_FALSE(r.expect_continue);
       }},
      {"shoutcast2 stream 7",
       [](auto& p) {
         p.kind = ServerKind::Shoutcast2;
         p.stream_id = 7;
       },
       [](const auto& r) { EXPECT_EQ(r.sid, 7u); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kb::api::ServerProfile p;
    p.name = "prof";
    p.username = "";
    p.host = "h";
    p.mount = "/m";
    c.edit(p);
    c.check(kb::core::profile_request(p, "pw", 48000, "9.9.9"));
  }
}

}  // namespace
}  // namespace kb_core_test
