// Starting and stopping the core: what the start makes of the stored state
// and the options, the failures that leave nothing behind, the threads it
// runs and the instance lock.

#include "support/core_fixture.hpp"

#include "backend/client.hpp"
#include "control/control.hpp"
#include "icecast/sink_thread.hpp"
#include "icecast/tls.hpp"
#include "secrets/secret_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

namespace kb_core_test {
namespace {

using namespace std::chrono_literals;
using kb::api::Blocker;
using kb::api::Mode;
using kb::persist::PersistedState;

// Two streams on two targets give four stream and target pairs, and only the MP3 stream can run,
// so one configuration covers both a usable and an unsupported output. The rate and the required
// version are the parts the cases vary.
kb::backend::DeviceConfig config_with(std::optional<std::string> min_version, std::uint32_t rate = 44100) {
  kb::backend::DeviceConfig c;
  c.config_version = "v7";
  c.radio = {"radio", "Radio"};
  c.audio.sample_rate = rate;
  c.min_app_version = std::move(min_version);
  kb::backend::StreamWire mp3;
  mp3.id = 1;
  mp3.name = "Main";
  mp3.mount = "/main";
  mp3.bitrate = 128;
  mp3.format = "mp3";
  // Copied from the MP3 stream, so the bit rate of 128 comes along and the format is the only
  // thing that can make this stream unsupported.
  kb::backend::StreamWire aac = mp3;
  aac.id = 2;
  aac.name = "Mobile";
  aac.mount = "/mobile";
  aac.format = "AAC";
  c.streams = {mp3, aac};
  c.targets = {{"a", "a.example", 8000, false}, {"b", "b.example", 8443, true}};
  return c;
}

// Gives most settings a value that can be told from a fresh start, such as a gain of 3.0 dB, so a
// check sees what was kept and what was reset. The device token is not part of this state: a case
// that wants a working login has to store it as a secret as well.
PersistedState logged_in_state(std::optional<std::string> stored_url) {
  PersistedState s = quiet_state();
  s.device_id = "dev-1";
  s.radio = kb::api::RadioRef{"radio", "Radio"};
  s.backend_url = std::move(stored_url);
  s.gain_db = 3.0f;
  s.manual_title = "Morning show";
  s.nowplaying_file = std::filesystem::path("/tmp/np.txt");
  s.loudness.enabled = true;
  s.loudness.target_lufs = -14.0f;
  s.profiles.push_back(kb::api::ServerProfile{});
  s.profiles.back().id = "p1";
  s.standalone.on_air = false;
  return s;
}

// One row of the table. `arrange` runs before the core exists and may write files, store secrets
// or change the options; `check` runs on the started core with one snapshot taken after the start.
struct StartCase {
  // Becomes the last part of the test's name, so it has to be unique in the table and made of
  // letters, digits and underscores, or GoogleTest refuses it.
  const char* name;
  // Takes the base fixture because `CoreStart` is declared further down and itself needs
  // `StartCase`. The rows cast back to `CoreStart`, which is valid because the one caller passes a
  // `CoreStart`.
  std::function<void(CoreTest&, kb::api::CoreOptions&)> arrange;
  std::function<void(Core&, const kb::api::Snapshot&, kb_test::CapturedLog&)> check;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failing case would show the raw bytes of the struct.
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

// The lambdas in the table are not members of the fixture, so they reach its helpers for the state
// file and the secrets through these public forwarders.
class CoreStart : public CoreTest, public ::testing::WithParamInterface<StartCase> {
public:
  void write(const PersistedState& s) { write_state(s); }
  void secret(std::string_view k, std::string_view v) { store_secret(k, v); }
};

// The order matters: the log is captured first so that warnings given during the start are in it,
// and the row arranges files and options before the start reads them.
TEST_P(CoreStart, Case) {
  kb_test::CapturedLog log;
  auto opts = options();
  GetParam().arrange(*this, opts);
  start(opts);
  GetParam().check(core(), broadcaster_->snapshot(), log);
}

const StartCase kStartCases[] = {
    {"BackendUrlTrimmed",
     [](CoreTest&, kb::api::CoreOptions& o) { o.backend_url = "  https://127.0.0.1:9/// \t"; },
     [](Core& c, const kb::api::Snapshot& s, kb_test::CapturedLog&) {
       // Blanks and tabs go from both ends and all three trailing slashes go too. The slashes only
       // stand at the end once the blank and the tab behind them are gone.
       EXPECT_EQ(c.options.backend_url, "https://127.0.0.1:9");
       EXPECT_EQ(s.backend.url, "https://127.0.0.1:9");
       EXPECT_FALSE(s.backend.reachable);
     }},
    {"DeviceIdWithMatchingUrlStartsInKestrunMode",
     [](CoreTest& t, kb::api::CoreOptions&) {
       auto& self = static_cast<CoreStart&>(t);
       auto s = logged_in_state(kBackend);
       self.write(s);
       // A login has two halves kept apart: the device id in the state file and the token in the
       // secret store. The start needs both before it reports being logged in.
       self.secret(kb::secrets::kDeviceToken, "token-1");
     },
     [](Core& c, const kb::api::Snapshot& s, kb_test::CapturedLog& log) {
       EXPECT_EQ(s.mode, Mode::Kestrun);
       EXPECT_TRUE(s.logged_in);
       EXPECT_EQ(s.device_id, "dev-1");
       EXPECT_FLOAT_EQ(s.gain_db, 3.0f);
       EXPECT_EQ(c.state.lock()->device_token, "token-1");
       EXPECT_FALSE(log.contains("cached login belongs to another backend"));
     }},
    {"ForeignLoginStartsLoggedOutKeepingLocalSettings",
     [](CoreTest& t, kb::api::CoreOptions&) {
       auto& self = static_cast<CoreStart&>(t);
       auto s = logged_in_state(std::string("https://elsewhere.example"));
       s.mode = Mode::Standalone;
       // The configuration and the pending channel are set only so that the check can see them
       // dropped along with the foreign login.
       s.config = config_with(std::nullopt);
       s.channel_pending = "jazz";
       self.write(s);
       self.secret(kb::secrets::kDeviceToken, "token-1");
     },
     [](Core& c, const kb::api::Snapshot& s, kb_test::CapturedLog& log) {
       EXPECT_TRUE(log.contains("cached login belongs to another backend; starting logged out", "warning"));
       EXPECT_FALSE(s.logged_in);
       EXPECT_EQ(s.device_id, std::nullopt);
       EXPECT_EQ(s.radio, std::nullopt);
       EXPECT_EQ(s.config_version, std::nullopt);
       EXPECT_EQ(s.channel_pending, std::nullopt);
       // The gain was stored as 3.0 dB, so 0.0 shows that it was reset with the login and not
       // carried over to the other backend.
       EXPECT_FLOAT_EQ(s.gain_db, 0.0f);
       EXPECT_EQ(c.state.lock()->persisted.input_device, std::nullopt);
       // Kept: title, now-playing file, leveller, mode and profiles.
       EXPECT_EQ(s.title.manual, "Morning show");
       EXPECT_EQ(s.title.nowplaying_file, "/tmp/np.txt");
       EXPECT_TRUE(s.loudness.enabled);
       EXPECT_EQ(s.mode, Mode::Standalone);
       ASSERT_EQ(s.profiles.size(), 1u);
       EXPECT_EQ(s.profiles[0].id, "p1");
       // The file is not rewritten by the start.
       auto on_disk = PersistedState::from_bytes(kb_test::read_file(c.options.data_dir / "state.json"));
       ASSERT_TRUE(on_disk);
       // The old device id is still in the file although the running core has dropped it, so the
       // foreign login is lost on disk only when a later save replaces the file.
       EXPECT_EQ(on_disk->device_id, "dev-1");
     }},
    {"DeviceIdWithoutTokenCountsAsLoggedOut",
     [](CoreTest& t, kb::api::CoreOptions&) { static_cast<CoreStart&>(t).write(logged_in_state(kBackend)); },
     [](Core&, const kb::api::Snapshot& s, kb_test::CapturedLog& log) {
       EXPECT_TRUE(log.contains("device token missing from the keychain: log in again", "warning"));
       EXPECT_FALSE(s.logged_in);
       // Unlike a login of another backend, a missing token leaves the device id in place; only
       // the logged-in flag and the blocker tell that a new login is needed.
       EXPECT_EQ(s.device_id, "dev-1");
       EXPECT_EQ(s.go_on_air_blocker, Blocker::NotLoggedIn);
     }},
    {"OlderVersionThanRequired",
     [](CoreTest& t, kb::api::CoreOptions& o) {
       o.app_version = "1.4.0";
       auto s = quiet_state();
       // The parts compare as numbers: 4 is less than 10, so 1.4.0 is older than 1.10.0. Compared
       // as text, "1.10.0" would sort before "1.4.0" and no update would be asked for.
       s.config = config_with("1.10.0");
       static_cast<CoreStart&>(t).write(s);
     },
     [](Core&, const kb::api::Snapshot& s, kb_test::CapturedLog&) { EXPECT_TRUE(s.update_required); }},
    {"UnparsableRequiredVersion",
     [](CoreTest& t, kb::api::CoreOptions& o) {
       o.app_version = "1.4.0";
       auto s = quiet_state();
       // A requirement that is not a version cannot be compared, and it then counts as no
       // requirement, so a bad value from the backend does not demand an update.
       s.config = config_with("latest");
       static_cast<CoreStart&>(t).write(s);
     },
     [](Core&, const kb::api::Snapshot& s, kb_test::CapturedLog&) { EXPECT_FALSE(s.update_required); }},
    {"NoConfigurationRunsAt44100",
     [](CoreTest&, kb::api::CoreOptions&) {},
     [](Core& c, const kb::api::Snapshot& s, kb_test::CapturedLog& log) {
       // No state file was arranged here, so this rate is the core's own fallback and not one read
       // from a configuration.
       EXPECT_EQ(c.sample_rate, 44100u);
       EXPECT_TRUE(s.sinks.empty());
       EXPECT_TRUE(log.contains("core started", "info"));
     }},
    {"ConfigurationRateAndOneEntryPerStreamAndTarget",
     [](CoreTest& t, kb::api::CoreOptions&) {
       auto s = quiet_state();
       s.config = config_with(std::nullopt, 48000);
       static_cast<CoreStart&>(t).write(s);
     },
     [](Core& c, const kb::api::Snapshot& s, kb_test::CapturedLog&) {
       EXPECT_EQ(c.sample_rate, 48000u);
       // The list runs through the streams and, within each, through the targets: entry 0 is
       // stream 1 on "a", 1 is stream 1 on "b", 2 is stream 2 on "a" and 3 is stream 2 on "b".
       ASSERT_EQ(s.sinks.size(), 4u);
       EXPECT_EQ(s.sinks[0].stream_id, 1);
       EXPECT_EQ(s.sinks[0].target, "a");
       EXPECT_EQ(s.sinks[0].state, kb::api::SinkState::Idle);
       EXPECT_EQ(s.sinks[1].target, "b");
       EXPECT_EQ(s.sinks[2].stream_id, 2);
       EXPECT_EQ(s.sinks[2].state, kb::api::SinkState::Unsupported);
       EXPECT_EQ(s.sinks[2].error_code, "unsupported_format");
       EXPECT_EQ(s.sinks[2].error, "format AAC is not supported");
       EXPECT_EQ(s.sinks[3].mount, "/mobile");
       EXPECT_EQ(s.config_version, "v7");
     }},
    {"AnUnsupportedStreamShowsItsFirstReason",
     [](CoreTest& t, kb::api::CoreOptions&) {
       auto s = quiet_state();
       auto config = config_with(std::nullopt, 22050);
       // With a single target left there is one entry per stream, so the index of an output below
       // is also the index of its stream.
       config.targets.resize(1);
       // Beyond MPEG-2's 160 kbit/s: the MP3 stream for its rate, the AAC
       // one for its format.
       for (auto& stream : config.streams) stream.bitrate = 320;
       auto low = config.streams[0];
       low.id = 3;
       // The copy was taken after the loop and carries 320; 144 is under the limit of 160 at this
       // rate, so this one stays usable.
       low.bitrate = 144;
       // The backend's refusal comes before the bit rate.
       auto refused = config.streams[0];
       refused.id = 4;
       // This copy keeps its 320 kbit/s and so has two faults at once, which is what makes the
       // order of the reasons visible.
       refused.supported = false;
       config.streams.push_back(low);
       config.streams.push_back(refused);
       s.config = config;
       static_cast<CoreStart&>(t).write(s);
     },
     [](Core& c, const kb::api::Snapshot& s, kb_test::CapturedLog&) {
       EXPECT_EQ(c.sample_rate, 22050u);
       ASSERT_EQ(s.sinks.size(), 4u);
       EXPECT_EQ(s.sinks[0].state, kb::api::SinkState::Unsupported);
       EXPECT_EQ(s.sinks[0].error_code, "unsupported_bitrate");
       EXPECT_EQ(s.sinks[0].error, "bit rate 320 kbit/s is not supported at 22050 Hz");
       EXPECT_EQ(s.sinks[1].state, kb::api::SinkState::Unsupported);
       // This stream also has 320 kbit/s at 22050 Hz, yet the format is the reason shown.
       EXPECT_EQ(s.sinks[1].error_code, "unsupported_format");
       EXPECT_EQ(s.sinks[1].error, "format AAC is not supported");
       EXPECT_EQ(s.sinks[2].state, kb::api::SinkState::Idle);
       EXPECT_EQ(s.sinks[2].bitrate, 144u);
       EXPECT_EQ(s.sinks[3].state, kb::api::SinkState::Unsupported);
       EXPECT_EQ(s.sinks[3].error_code, "unsupported_by_backend");
       EXPECT_EQ(s.sinks[3].error, "the backend marks this stream unsupported");
       // The stream list marks the same ones.
       ASSERT_EQ(s.streams.size(), 4u);
       EXPECT_FALSE(s.streams[0].supported);
       EXPECT_FALSE(s.streams[1].supported);
       EXPECT_TRUE(s.streams[2].supported);
       EXPECT_FALSE(s.streams[3].supported);
     }},
};

// Builds names such as "Table/CoreStart.Case/BackendUrlTrimmed", so one row can be picked with a
// filter and a new row needs no further registration.
INSTANTIATE_TEST_SUITE_P(Table, CoreStart, ::testing::ValuesIn(kStartCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The backend client is built after the run time and the audio engine: a
// client that cannot be built takes them along with the failed start.
TEST_F(CoreTest, ABackendClientThatCannotBeBuiltFailsTheStartWithItsText) {
  auto opts = options();
  // The version becomes part of the client's user agent, and a line break cannot stand in a header
  // value. The client therefore refuses to be built, which makes the start fail at a late step.
  opts.app_version = "1.4.0\nX-Injected: 1";
  auto started = Broadcaster::start(opts);
  ASSERT_FALSE(started);
  EXPECT_TRUE(kb_test::eventually(
      [] {
        // Counts cannot be negative, so a sum of zero means that none of the four kinds is left.
        // "audio-processin" is cut short because Linux keeps only 15 characters of a thread name.
        return count_threads_named("kestrun-core") + count_threads_named("audio-processin") +
                   count_threads_named("input-open") + count_threads_named("backend-http") ==
               0;
      },
      20s))
      << "the run time and the audio engine went with the failed start";
  auto tls = kb::icecast::tls::TlsContext::create(std::nullopt);
  ASSERT_TRUE(tls);
  // Builds the same client directly from the same address and version, so the expected text comes
  // from the client itself and the test need not repeat its wording.
  auto refused = kb::backend::BackendClient::create(opts.backend_url, "KestrunBroadcaster/" + opts.app_version, *tls);
  ASSERT_FALSE(refused);
  EXPECT_EQ(started.error(), CoreError::other(refused.error()));
  // The lock went with the failed start.
  EXPECT_TRUE(kb::control::acquire_lock(dir_.path()));
}

// Plain http to another computer may not carry the log-in: a stand-alone
// station starts all the same, and what needs the backend fails naming the
// rule, in the answer and in the snapshot.
TEST_F(CoreTest, APlainBackendUrlOffThisMachineStartsAndTheLogInFailsNamingTheRule) {
  PersistedState state = quiet_state();
  state.mode = Mode::Standalone;
  write_state(state);
  auto opts = options();
  // Names under ".invalid" are reserved and do not resolve, so no real server can answer. The
  // comparison with the text of the https rule then tells a refusal by that rule from a failed
  // lookup.
  opts.backend_url = "http://backend.invalid";
  start(opts);
  EXPECT_EQ(broadcaster_->snapshot().mode, std::optional<Mode>(Mode::Standalone));

  auto login = broadcaster_->login("ann", "secret", std::nullopt).wait();
  ASSERT_FALSE(login);
  const CoreError expected = CoreError::backend_unreachable(std::string(kb::backend::kHttpsRequired));
  EXPECT_EQ(login.error(), expected) << login.error().debug();
  EXPECT_NE(login.error().detail()->find("the backend address must use https"), std::string::npos);
  // Polled, because the snapshot may be published after the call has already given its answer.
  ASSERT_TRUE(kb_test::eventually([&] { return broadcaster_->snapshot().backend.last_error == expected; }));
  EXPECT_FALSE(broadcaster_->snapshot().backend.reachable);
}

TEST_F(CoreTest, AFailedStartLeavesNoThreadAndNoLock) {
  kb_test::write_file(dir_ / "bad-ca.pem", "not a certificate");
  // Counted before the start and compared exactly, without waiting, further down: this failure
  // must leave no extra thread at the moment `start` returns.
  const auto before = thread_names().size();
  auto opts = options();
  opts.extra_ca = dir_ / "bad-ca.pem";
  auto started = Broadcaster::start(opts);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind(), CoreError::Kind::Other);
  EXPECT_NE(started.error().detail()->find("extra CA"), std::string::npos) << started.error().debug();
  EXPECT_EQ(thread_names().size(), before);
  EXPECT_EQ(count_threads_named("kestrun-core"), 0u);
  EXPECT_TRUE(kb::control::acquire_lock(dir_.path())) << "the instance lock was released";
}

TEST_F(CoreTest, ASecondCoreOnTheSameDirectoryIsRefusedUntilTheFirstHasShutDown) {
  start();
  auto second = Broadcaster::start(options());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), CoreError::Kind::Storage);
  EXPECT_NE(second.error().detail()->find("another Kestrun Broadcaster instance is using"), std::string::npos);
  // The first broadcaster object still exists after this, so it is the shutdown and not the
  // destruction that frees the directory for the third core.
  broadcaster_->shutdown();
  auto third = Broadcaster::start(options());
  ASSERT_TRUE(third) << third.error().debug();
  // This core is not held by the fixture's `broadcaster_`, so the test shuts it down itself.
  third->shutdown();
}

TEST_F(CoreTest, RunsTwoNamedWorkersAndLeavesNoneAfterShutdown) {
  start();
  // A lower bound, so the check holds even if further threads of the run time carry the same name.
  EXPECT_GE(count_threads_named("kestrun-core"), 2u);
  kb_test::CapturedLog log;
  broadcaster_->shutdown();
  EXPECT_TRUE(log.contains("core shutting down", "info"));
  EXPECT_TRUE(kb_test::eventually([] { return count_threads_named("kestrun-core") == 0; }, kCoreThreadsEnd))
      << "threads of the run time still there after the shutdown";
  // Taken only after the workers are gone, so a late line from one of them cannot change the count
  // between here and the comparison.
  const auto lines = log.lines().size();
  broadcaster_->shutdown();
  EXPECT_EQ(log.lines().size(), lines) << "a second shutdown returns at once, silently";
  EXPECT_TRUE(kb::control::acquire_lock(dir_.path()));
}

TEST_F(CoreTest, ShutdownStopsTheRunningOutputs) {
  start();
  kb::icecast::sink::SinkSpec spec;
  spec.stream_name = "Main";
  spec.target = "t";
  spec.stream_id = 7;
  spec.request.host = "127.0.0.1";
  spec.request.port = 1;  // refused: the output keeps reconnecting
  spec.request.mount = "/main";
  // Puts an output straight into the core's own list, without a login or going on air. The
  // snapshot and the shutdown both work from this list, so they treat it like any other output.
  core().sinks.lock()->push_back(
      kb::icecast::sink::SinkHandle::spawn(spec, core().transport, core().signals));
  // The name is made of the stream id 7 and the target "t". A new thread needs a moment before it
  // shows up under its name, hence the polling.
  ASSERT_TRUE(kb_test::eventually([] { return count_threads_named("sink-7-t") == 1; }));
  const auto shown = broadcaster_->snapshot();
  ASSERT_EQ(shown.sinks.size(), 1u);
  EXPECT_EQ(shown.sinks[0].stream_id, 7);
  EXPECT_EQ(shown.sinks[0].target, "t");

  broadcaster_->shutdown();
  EXPECT_TRUE(core().sinks.lock()->empty());
  // Checked at once, unlike the worker threads in the test above, which are waited for: the
  // shutdown may not return while an output thread is still running.
  EXPECT_EQ(count_threads_named("sink-7-t"), 0u) << "stopped and joined before the shutdown returned";
}

}  // namespace
}  // namespace kb_core_test
