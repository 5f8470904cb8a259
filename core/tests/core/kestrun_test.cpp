// The core in Kestrun mode against the fake radio: configuration fetches,
// heartbeat pacing, the error policy, going on air by request and the
// desired-state posts.

#include "support/core_fixture.hpp"
#include "core/backend_loop.hpp"
#include "core/backend_loop_testing.hpp"
#include "secrets/secret_store.hpp"
#include "support/standalone_support.hpp"
#include "support/fake_backend.hpp"
#include "support/icecast_server.hpp"
#include "support/stream_listener.hpp"
#include "support/test_support.hpp"
#include "json/codec.hpp"
#include "util/lock.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <cmath>
#include <limits>
#include <map>
#include <thread>

namespace kb_core_test {
namespace {

namespace backend = kb::backend;
using std::chrono::milliseconds;
using std::chrono::seconds;
using kb::core::Wait;

// Tests search logs and files for these two values literally, so neither may turn up there for an
// unrelated reason. Keep them distinctive when changing them.
constexpr const char* kToken = "tok-device-a-5d1f";
constexpr const char* kPassword = "src-pass-93ab";

// The smallest configuration the tests use: without streams or targets there is nothing to send
// and nowhere to send it. The version is left unset here, and tests that depend on a certain one
// set it themselves.
backend::DeviceConfig radio_config() {
  backend::DeviceConfig c;
  c.radio = {"kestrun-fm", "Kestrun FM"};
  c.source = {"source", kPassword};
  c.channel = kb::api::ChannelRef{"main", "Main"};
  c.channels = {kb::api::ChannelRef{"main", "Main"}};
  return c;
}

// Two MP3 streams and an AAC one to one target; nothing listens on `port`
// unless a test starts a server there.
backend::DeviceConfig config_with_streams(std::uint16_t port) {
  auto c = radio_config();
  // With a single target each stream makes one output. On air, tests therefore expect two sources,
  // /high.mp3 and /low.mp3, while stream 3 is reported as unsupported and does not show up at the
  // server.
  c.streams = {backend::StreamWire{1, "high", "/high.mp3", 128, "mp3", true},
               backend::StreamWire{2, "low", "/low.mp3", 64, "mp3", true},
               backend::StreamWire{3, "aac", "/aac", 96, "aac", true}};
  c.targets = {kb::api::TargetInfo{"local", "127.0.0.1", port, false}};
  return c;
}

std::string lower(std::string text) {
  // The cast to unsigned char is required: a plain char may be negative for bytes above 127, and
  // std::tolower has undefined behaviour for negative values other than EOF.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Fixture for a device that is already logged in: the constructor fills the fake radio, the state
// file and the secret store, and the test then calls start(). Anything that must differ at start,
// such as the radio or the saved state, has to be replaced before that call. Since fake_ belongs
// to this class, it is destroyed before whatever CoreTest owns.
class KestrunTest : public CoreTest {
protected:
  KestrunTest() {
    fake_.set_radio(kb_test::FakeRadio{radio_config(), std::nullopt});
    fake_.add_device(kToken, "dev-a");
    // The second device has no core running for it. It exists so that a test can have another
    // device hold the air.
    fake_.add_device("tok-device-b", "dev-b");
    write_state(kestrun_state());
    store_secret(kb::secrets::kDeviceToken, kToken);
  }

  // State of a logged-in device that has no configuration yet, so a core started from it makes its
  // first fetch without If-None-Match. Loops write it again between rounds to forget the
  // configuration of the round before.
  kb::persist::PersistedState kestrun_state() const {
    auto s = quiet_state();
    s.mode = kb::api::Mode::Kestrun;
    s.device_id = "dev-a";
    s.backend_url = fake_.url();
    s.radio = kb::api::RadioRef{"kestrun-fm", "Kestrun FM"};
    return s;
  }

  // Puts the fake's address into the options as well as into the saved state, so the core reaches
  // the fake whichever of the two it reads.
  kb::api::CoreOptions options() const {
    auto o = CoreTest::options();
    o.backend_url = fake_.url();
    return o;
  }

  Broadcaster& start() { return CoreTest::start(options()); }

  // The limit is a give-up only: failed heartbeats back off by seconds, and a
  // loaded machine stretches them further.
  bool heartbeats_at_least(std::size_t n, milliseconds limit = seconds(60)) {
    return kb_test::eventually([&] { return fake_.requests_to("heartbeat/").size() >= n; }, limit);
  }

  kb::api::Snapshot snap() { return broadcaster_->snapshot(); }

  // The radio's configuration "v1" as `change` makes it, and a device that
  // has none saved yet.
  void serve_config(const std::function<void(backend::DeviceConfig&)>& change) {
    auto config = radio_config();
    config.config_version = "v1";
    change(config);
    fake_.set_radio(kb_test::FakeRadio{config, 1.0});
    write_state(kestrun_state());
  }

  // `state` with `saved` as its kept configuration, the source password
  // stored, and a backend that still has that configuration (its fetch
  // answers 304).
  void keep_config(const backend::DeviceConfig& saved, kb::persist::PersistedState state) {
    // The password is stored separately because the state file does not carry it; a saved
    // configuration without it would lack half of its credentials.
    state.config = saved;
    write_state(state);
    store_secret(kb::secrets::kSourcePassword, kPassword);
    fake_.set_radio(kb_test::FakeRadio{saved, 1.0});
  }

  kb_test::FakeBackend fake_;
};

// Values are held between 1 and 60 s: 0.2 is raised to one second and 600 is cut to sixty, while
// both bounds pass unchanged. A missing value gives ten seconds, and so does NaN, which needs its
// own check because it compares false with either bound and would slip through a plain clamp.
TEST(HeartbeatPace, FollowsTheReplyWithinOneToSixtySeconds) {
  struct Case {
    std::optional<double> next;
    Wait want;
  };
  const Case cases[] = {
      {0.2, seconds(1)},
      {2.5, milliseconds(2500)},
      {std::nullopt, seconds(10)},
      {600.0, seconds(60)},
      {1.0, seconds(1)},
      {60.0, seconds(60)},
      {std::numeric_limits<double>::quiet_NaN(), seconds(10)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kb::core::heartbeat_wait(c.next), c.want) << (c.next ? std::to_string(*c.next) : "none");
  }
}

// A 401 counts as a revocation even without a code; among these cases only invalid_credentials
// makes it an ordinary backend error. The class then fixes the wait: 60 s when revoked, 10 s for a
// backend error, 5 s when the backend cannot be reached.
TEST(HeartbeatPace, ErrorsSortIntoRevokedUnreachableAndBackend) {
  using kb::core::ErrorClass;
  struct Case {
    backend::ApiError error;
    ErrorClass want;
    Wait wait;
  };
  const Case cases[] = {
      {backend::ApiError::http_status(401), ErrorClass::Revoked, seconds(60)},
      {backend::ApiError::http_status(401, "invalid_token"), ErrorClass::Revoked, seconds(60)},
      {backend::ApiError::http_status(401, "device_revoked"), ErrorClass::Revoked, seconds(60)},
      {backend::ApiError::http_status(401, "invalid_credentials"), ErrorClass::Backend, seconds(10)},
      {backend::ApiError::http_status(500), ErrorClass::Backend, seconds(10)},
      {backend::ApiError::bad_reply("eof"), ErrorClass::Backend, seconds(10)},
      {backend::ApiError::net("refused"), ErrorClass::Unreachable, seconds(5)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kb::core::classify(c.error), c.want) << c.error.display();
    EXPECT_EQ(kb::core::error_wait(kb::core::classify(c.error)), c.wait) << c.error.display();
  }
}

// Runs the core twice over one data directory. The first run has nothing saved and must ask for
// the whole configuration; the second must name the version it kept.
TEST_F(KestrunTest, FirstFetchIsUnconditionalAndARestartGetsNotModified) {
  kb_test::CapturedLog log;
  start();
  // The first fetch comes before the first heartbeat, so once a heartbeat has arrived the list of
  // fetches can be read without a further wait.
  ASSERT_TRUE(heartbeats_at_least(1));
  auto configs = fake_.requests_to("config/");
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_FALSE(configs[0].has_header("if-none-match"));
  EXPECT_EQ(snap().backend.reachable, true);

  // The password went to the secret store, never into "state.json".
  EXPECT_EQ(kb::secrets::SecretStore::open(dir_.path()).get(kb::secrets::kSourcePassword), std::string(kPassword));
  EXPECT_EQ(kb_test::read_file(dir_ / "state.json").find(kPassword), std::string::npos);
  EXPECT_NE(kb_test::read_file(dir_ / "state.json").find("\"config_version\": \"v1\""), std::string::npos)
      << kb_test::read_file(dir_ / "state.json");
  // The first configuration matches what the heartbeat names: no second fetch.
  ASSERT_TRUE(heartbeats_at_least(1));
  EXPECT_EQ(fake_.requests_to("config/").size(), 1u);

  broadcaster_->shutdown();
  broadcaster_.reset();
  // The threads of the first core must be gone before the second starts, or both could work on the
  // same data directory and add to the same request counts.
  EXPECT_TRUE(kb_test::eventually([] { return count_threads_named("kestrun-core") == 0; }, kCoreThreadsEnd));

  start();
  ASSERT_TRUE(kb_test::eventually([&] { return fake_.requests_to("config/").size() >= 2; }));
  configs = fake_.requests_to("config/");
  // If-None-Match carries an entity tag, so the version is sent inside double quotes.
  EXPECT_EQ(configs[1].header("if-none-match"), std::string("\"v1\""));
  // The function that lists the requests runs only if the assertion fails, since gtest evaluates
  // the streamed message in that case alone.
  ASSERT_TRUE(heartbeats_at_least(2)) << [&] {
    std::string out;
    for (const auto& q : fake_.requests()) out += q.method + " " + q.path + "\n";
    return out + kb_test::read_file(dir_ / "state.json");
  }();
  EXPECT_TRUE(snap().backend.reachable);
  // The log has been captured since before the first start, so these two searches cover both runs
  // and the shutdown between them.
  EXPECT_EQ(log.all_text().find(kPassword), std::string::npos);
  EXPECT_EQ(log.all_text().find(kToken), std::string::npos);
}

TEST_F(KestrunTest, HeartbeatsFollowTheBackendsPace) {
  // Records the waits the loop computes. Tests compare those figures instead of measuring time,
  // which a loaded machine would distort.
  kb::core::HeartbeatPaceForTesting pace;
  fake_.set_radio(kb_test::FakeRadio{radio_config(), 2.5});
  start();
  ASSERT_TRUE(heartbeats_at_least(2));
  const auto waits = pace.waits();
  ASSERT_FALSE(waits.empty());
  // The first recorded wait follows the reply to the first heartbeat, so it must already be the
  // 2.5 s that reply asked for, not the default of ten.
  EXPECT_EQ(waits.front(), milliseconds(2500));
  const auto hb = fake_.requests_to("heartbeat/");
  EXPECT_EQ(hb[0].header("authorization"), std::string("Bearer ") + kToken);
  auto sent = kb::json::from_text<backend::HeartbeatRequest>(hb[0].body);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->app_version, "1.4.0");
  EXPECT_EQ(sent->config_version, std::string("v1"));
  EXPECT_EQ(sent->role, kb::api::Role::Standby);
}

TEST_F(KestrunTest, ARevokedDeviceIsAskedAgainAfterAMinute) {
  // The factor shortens the time really spent waiting, sixty times here, while waits() still
  // returns the computed minute. Two full minutes thus pass in about two seconds.
  kb::core::HeartbeatPaceForTesting pace(60);
  kb_test::CapturedLog log;
  // Two refusals are queued and then the fake answers normally again, so the third heartbeat is
  // the one that ends the revocation.
  fake_.fail_next("heartbeat/", kb_test::ScriptedReply{401, R"({"code":"device_revoked","detail":"gone"})"}, 2);
  start();
  ASSERT_TRUE(heartbeats_at_least(3));
  const auto waits = pace.waits();
  ASSERT_GE(waits.size(), 2u);
  EXPECT_EQ(waits[0], seconds(60));
  EXPECT_EQ(waits[1], seconds(60));
  // The third heartbeat was answered: the revocation is over.
  ASSERT_TRUE(kb_test::eventually([&] { return !snap().backend.revoked; }));
  std::size_t warns = 0;
  for (const auto& l : log.lines()) {
    if (l.message.find("this device was revoked") != std::string::npos) {
      EXPECT_EQ(l.level, "warning");
      ++warns;
    }
  }
  // Two refusals, one warning: entering the revoked state is reported, staying in it is not.
  // Server errors are treated differently, as the test on status 500 shows.
  EXPECT_EQ(warns, 1u);
}

TEST_F(KestrunTest, RevocationIsShownWhileItLasts) {
  kb::core::HeartbeatPaceForTesting pace;
  // A scripted reply stays in force, where fail_next() runs out after its count. The revocation
  // therefore lasts while the snapshot is read.
  fake_.script("heartbeat/", kb_test::ScriptedReply{401, R"({"code":"device_revoked","detail":"gone"})"});
  start();
  ASSERT_TRUE(kb_test::eventually([&] { return snap().backend.revoked; }));
  const auto s = snap();
  ASSERT_TRUE(s.backend.last_error);
  EXPECT_EQ(s.backend.last_error->kind(), CoreError::Kind::DeviceRevoked);
  ASSERT_TRUE(s.last_error);
  // The error must show in both places, under the backend's status and as the snapshot's own last
  // error.
  EXPECT_EQ(s.last_error->kind(), CoreError::Kind::DeviceRevoked);
  EXPECT_EQ(pace.waits().back(), seconds(60));
}

// Unlike a revocation or an outage, each 500 is logged: two failures give two warnings. Both are
// followed by the ten seconds of a backend error, run through twenty times as fast.
TEST_F(KestrunTest, AServerErrorWarnsEachTimeAndWaitsTenSeconds) {
  kb::core::HeartbeatPaceForTesting pace(20);
  kb_test::CapturedLog log;
  fake_.fail_next("heartbeat/", kb_test::ScriptedReply{500, "oops", "text/plain"}, 2);
  start();
  ASSERT_TRUE(heartbeats_at_least(3));
  const auto waits = pace.waits();
  ASSERT_GE(waits.size(), 2u);
  EXPECT_EQ(waits[0], seconds(10));
  EXPECT_EQ(waits[1], seconds(10));
  std::size_t warns = 0;
  for (const auto& l : log.lines()) {
    if (l.message.find("backend error: ") != std::string::npos && l.level == "warning") ++warns;
  }
  EXPECT_EQ(warns, 2u);
}

TEST_F(KestrunTest, AHeartbeatNamingAnotherVersionFetchesInTheSameCycle) {
  start();
  ASSERT_TRUE(heartbeats_at_least(1));
  // The update gives the configuration the version v2. The core learns of it only when a heartbeat
  // reply names a version other than the v1 it holds.
  fake_.update_config([](backend::DeviceConfig& c) { c.source.username = "other"; });
  ASSERT_TRUE(kb_test::eventually([&] { return fake_.requests_to("config/").size() >= 2; }, seconds(60)));
  // The fetch that follows the reply goes before the next heartbeat.
  const auto all = fake_.requests();
  std::size_t second_config = 0;
  std::size_t heartbeats_before = 0;
  // Walks the requests in order of arrival up to the second fetch. For config, heartbeat,
  // heartbeat, config it stops at index 3 with two heartbeats counted. The increment sits behind
  // the path test, so other requests do not advance the fetch counter.
  for (std::size_t i = 0, configs = 0; i < all.size(); ++i) {
    if (all[i].path.ends_with("config/") && ++configs == 2) {
      second_config = i;
      break;
    }
    if (all[i].path.ends_with("heartbeat/")) ++heartbeats_before;
  }
  // Zero means the loop found no second fetch, as a second one cannot stand at index 0.
  ASSERT_GT(second_config, 0u);
  EXPECT_EQ(all[second_config].header("if-none-match"), std::string("\"v1\""));
  // One heartbeat was seen before the update, so at least one more had to go out and name v2
  // before the core could know that a fetch was due.
  EXPECT_GE(heartbeats_before, 2u);
  ASSERT_TRUE(kb_test::eventually([&] {
    return kb_test::read_file(dir_ / "state.json").find("\"config_version\": \"v2\"") != std::string::npos;
  }));
}

// The app reports 1.4.0. As text 1.10.0 sorts before it, but as numbers 10 is greater than 4, so
// that update is required. An equal or lower minimum requires nothing, and neither does x.y, which
// holds no numbers to compare.
TEST_F(KestrunTest, AnUpdateIsRequiredByNumberNotByText) {
  struct Case {
    std::string min;
    bool required;
  };
  // A build suffix is not read, however long: one naming a commit still requires.
  const std::string commit = "+git.0123456789abcdef0123456789abcdef01234567";
  for (const Case& c : {Case{"1.10.0", true}, Case{"1.4.0", false}, Case{"1.3.99", false}, Case{"x.y", false},
                        Case{"99.0.0" + commit, true}, Case{"1.4.0" + commit, false}}) {
    SCOPED_TRACE(c.min);
    auto config = radio_config();
    config.min_app_version = c.min;
    fake_.set_radio(kb_test::FakeRadio{config, std::nullopt});
    // The fake and its counts outlive each round, so the wait has to be for one heartbeat more
    // than the earlier rounds left behind.
    const auto before = fake_.requests_to("heartbeat/").size();
    start();
    ASSERT_TRUE(heartbeats_at_least(before + 1));
    EXPECT_EQ(core().state.lock()->update_required, c.required);
    broadcaster_->shutdown();
    broadcaster_.reset();
    ASSERT_TRUE(kb_test::eventually([] { return count_threads_named("kestrun-core") == 0; }, kCoreThreadsEnd));
    // The next round starts from no cached configuration.
    write_state(kestrun_state());
  }
}

TEST_F(KestrunTest, AGrantedRequestPutsTheDeviceOnAir) {
  // Nothing is listening on port 9, and the test does not need it: the role follows the backend's
  // grant, whether or not an output ever connects.
  fake_.set_radio(kb_test::FakeRadio{config_with_streams(9), std::nullopt});
  start();
  ASSERT_TRUE(heartbeats_at_least(1));
  auto r = broadcaster_->go_on_air().wait();
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(fake_.on_air_device(), std::string("dev-a"));
  ASSERT_EQ(fake_.requests_to("go-on-air/").size(), 1u);
  // The request carries an empty object, as the device is known by its token.
  EXPECT_EQ(fake_.requests_to("go-on-air/")[0].body, "{}");
  EXPECT_EQ(broadcaster_->role(), kb::api::Role::OnAir);
}

TEST_F(KestrunTest, OnAirTheMp3MountsCarryTheToneAndTheHeartbeatReportsThem) {
  kb_test::IcecastServer icecast(kb_test::IcecastServer::Options{kPassword, 4});
  fake_.set_radio(kb_test::FakeRadio{config_with_streams(icecast.plain_port()), 1.0});
  start();
  ASSERT_TRUE(heartbeats_at_least(1));
  auto r = broadcaster_->go_on_air().wait();
  ASSERT_TRUE(r) << r.error().debug();
  // Two of the three streams are enough to wait for, because the AAC one makes no source.
  ASSERT_TRUE(kb_test::eventually(
      [&] { return standalone_test::listed_sources(icecast).size() == 2; }, seconds(60)))
      << icecast.error_log();
  const auto sources = standalone_test::listed_sources(icecast);
  EXPECT_TRUE(sources.count("/high.mp3"));
  EXPECT_TRUE(sources.count("/low.mp3"));
  EXPECT_GT(standalone_test::decoded_level(icecast, "/low.mp3", 40), 0.01);

  // The server lists a source before the output has read its answer: the
  // snapshot says connected once the output has.
  using States = std::map<std::int64_t, kb::api::SinkState>;
  // Stream 3 stays in the report with a state of its own instead of being left out, so a user can
  // see why nothing is sent for it.
  const States want{{1, kb::api::SinkState::Connected},
                    {2, kb::api::SinkState::Connected},
                    {3, kb::api::SinkState::Unsupported}};
  States by_stream;
  // The map is rebuilt at each poll and lives outside the lambda, so if the states never match,
  // the comparison after the wait prints the last ones seen. Keying by stream id loses nothing
  // here, since one target gives one sink per stream.
  EXPECT_TRUE(kb_test::eventually([&] {
    by_stream.clear();
    for (const auto& s : snap().sinks) by_stream[s.stream_id] = s.state;
    return by_stream == want;
  }, seconds(60)));
  EXPECT_EQ(by_stream, want);

  // A heartbeat built after that reports the same three entries. One that
  // reaches the fake later may have been built before, so the wait is for
  // the report itself; the limit spans many heartbeats.
  std::optional<kb::backend::HeartbeatRequest> hb;
  States reported;
  // Works as the wait above does, but on what the backend received. The heartbeat is copied out as
  // well, so the role checked below belongs to the same report as the sinks.
  EXPECT_TRUE(kb_test::eventually([&] {
    hb = fake_.device("dev-a")->last_heartbeat;
    reported.clear();
    if (hb) {
      for (const auto& s : hb->sinks) reported[s.stream_id] = s.state;
    }
    return reported == want;
  }, seconds(60)));
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->role, kb::api::Role::OnAir);
  EXPECT_EQ(reported, want);
}

TEST_F(KestrunTest, TheBackendDownForTwentySecondsWhileOnAirNeverInterruptsTheBroadcast) {
  kb::core::HeartbeatPaceForTesting pace;
  kb_test::IcecastServer icecast(kb_test::IcecastServer::Options{kPassword, 4});
  fake_.set_radio(kb_test::FakeRadio{config_with_streams(icecast.plain_port()), 1.0});
  start();
  ASSERT_TRUE(heartbeats_at_least(1));
  ASSERT_TRUE(broadcaster_->go_on_air().wait());
  ASSERT_TRUE(kb_test::eventually([&] { return standalone_test::listed_sources(icecast).size() == 2; }, seconds(60)));
  // Compared again at the end. The handover test shows that a new connection to the same mount
  // gives a different list, so equality means the sources stayed connected.
  const auto sources = standalone_test::listed_sources(icecast);
  kb_test::StreamListener listener(icecast.plain_port(), "/high.mp3");
  ASSERT_TRUE(kb_test::eventually([&] { return listener.bytes() > 0; }));

  // Capturing starts only once the device is on air, so the counts of warnings below belong to the
  // outage alone.
  kb_test::CapturedLog log;
  // Marks where the outage begins in the list of waits: entries from this index on were computed
  // after this point.
  const auto waits_before = pace.waits().size();
  fake_.go_down();
  const auto down_at = std::chrono::steady_clock::now();
  const auto heard_at_down = listener.bytes();
  ASSERT_TRUE(kb_test::eventually([&] { return snap().backend.unreachable_since.has_value(); }));
  // Kept to check later that further failures do not move the start of the outage forward.
  const auto since = snap().backend.unreachable_since;
  EXPECT_FALSE(snap().backend.reachable);
  // The outage lasts twenty seconds (the scenario, not a proof), and until
  // three failed heartbeats have each waited 5 s by the computed delay.
  std::this_thread::sleep_until(down_at + seconds(20));  // the outage's length (see above)
  const auto failed_waits = [&] {
    // One local copy supplies both iterators, as the loop goes on adding waits in the meantime.
    // Only entries of exactly 5 s count, so a regular wait that was computed just before the
    // backend went down is not taken for a failure.
    auto waits = pace.waits();
    return std::count(waits.begin() + static_cast<std::ptrdiff_t>(waits_before), waits.end(), Wait(seconds(5)));
  };
  EXPECT_TRUE(kb_test::eventually([&] { return failed_waits() >= 3; }, seconds(60)));
  EXPECT_EQ(snap().backend.unreachable_since, since) << "the first failure's time is kept";
  const auto heard_while_down = listener.bytes();
  EXPECT_GT(heard_while_down, heard_at_down) << "the listener heard the broadcast while the backend was down";
  fake_.come_back();
  // The next try comes within 5 s; the limit leaves a busy machine room.
  ASSERT_TRUE(kb_test::eventually([&] { return snap().backend.reachable; }, seconds(30)));
  // Recovery has to clear the time as well, or the next outage would appear to have begun with
  // this one.
  EXPECT_FALSE(snap().backend.unreachable_since);

  std::size_t warns = 0;
  std::size_t reachable = 0;
  for (const auto& l : log.lines()) {
    if (l.message.find("backend unreachable: ") != std::string::npos && l.level == "warning") ++warns;
    if (l.message == "backend reachable") ++reachable;
  }
  // At least three heartbeats failed, yet there is one warning and one notice of recovery: the log
  // follows changes of state, not single attempts.
  EXPECT_EQ(warns, 1u);
  EXPECT_EQ(reachable, 1u);
  // The same sources, never reconnected, and the listener heard them throughout.
  EXPECT_EQ(standalone_test::listed_sources(icecast), sources);
  EXPECT_EQ(broadcaster_->role(), kb::api::Role::OnAir);
  EXPECT_TRUE(kb_test::eventually([&] { return listener.bytes() > heard_while_down; }));
  EXPECT_FALSE(listener.ended());
}

TEST_F(KestrunTest, TheFirstConfigurationLetsAPendingOnAirRoleStart) {
  kb_test::IcecastServer icecast(kb_test::IcecastServer::Options{kPassword, 4});
  fake_.set_radio(kb_test::FakeRadio{config_with_streams(icecast.plain_port()), 1.0});
  const backend::Desired on_air{kb::api::Role::OnAir, 0.0f, std::nullopt};
  // The fake's revision is stored below as both desired and applied. To the core the role is thus
  // already settled, and no newer revision can be what starts the outputs.
  const auto rev = fake_.set_desired("dev-a", on_air);
  // On air as stored, with nothing to send with: no configuration yet.
  auto s = kestrun_state();
  s.role_state.role = kb::api::Role::OnAir;
  s.role_state.desired = on_air;
  s.role_state.desired_rev = rev;
  s.role_state.applied_rev = rev;
  write_state(s);
  // No heartbeat reply arrives: only the configuration can start the outputs.
  fake_.hold("heartbeat/");
  start();
  // The heartbeat is now waiting for its answer, so whatever starts from here on cannot come from
  // a heartbeat reply.
  ASSERT_TRUE(kb_test::eventually([&] { return fake_.held("heartbeat/") == 1; }));
  EXPECT_TRUE(kb_test::eventually([&] { return standalone_test::listed_sources(icecast).size() == 2; }, seconds(60)))
      << icecast.error_log();
  EXPECT_EQ(fake_.requests_to("config/").size(), 1u);
  // Still one held heartbeat: the sources came up while its reply was outstanding.
  EXPECT_EQ(fake_.held("heartbeat/"), 1u);
  EXPECT_EQ(broadcaster_->role(), kb::api::Role::OnAir);
  // Lets the held request finish, so the loop is not left waiting for an answer at the end of the
  // test.
  fake_.release("heartbeat/");
}

TEST_F(KestrunTest, ANewSourceUserNameAloneRestartsTheOutputs) {
  kb_test::IcecastServer icecast(kb_test::IcecastServer::Options{kPassword, 4});
  fake_.set_radio(kb_test::FakeRadio{config_with_streams(icecast.plain_port()), 1.0});
  start();
  ASSERT_TRUE(heartbeats_at_least(1));
  ASSERT_TRUE(broadcaster_->go_on_air().wait());
  ASSERT_TRUE(kb_test::eventually([&] { return standalone_test::listed_sources(icecast).size() == 2; }, seconds(60)));
  kb_test::CapturedLog log;
  // Streams, targets and password stay as they are, so a restart can only come from comparing the
  // user name.
  fake_.update_config([](backend::DeviceConfig& c) { c.source.username = "relay"; });
  ASSERT_TRUE(kb_test::eventually(
      [&] { return log.contains("streams, targets or credentials changed: restarting sinks", "info"); }));
  // The new outputs log in as "relay", which this server does not know.
  EXPECT_TRUE(kb_test::eventually([&] { return standalone_test::listed_sources(icecast).empty(); }, seconds(60)));
  std::size_t restarts = 0;
  for (const auto& l : log.lines()) {
    if (l.message == "streams, targets or credentials changed: restarting sinks") ++restarts;
  }
  EXPECT_EQ(restarts, 1u);
  EXPECT_EQ(broadcaster_->role(), kb::api::Role::OnAir);
}

TEST_F(KestrunTest, ANewConfigurationRestartsTheOutputsAndAnUnchangedOneDoesNot) {
  kb_test::IcecastServer icecast(kb_test::IcecastServer::Options{kPassword, 4});
  fake_.set_radio(kb_test::FakeRadio{config_with_streams(icecast.plain_port()), 1.0});
  start();
  ASSERT_TRUE(heartbeats_at_least(1));
  ASSERT_TRUE(broadcaster_->go_on_air().wait());
  ASSERT_TRUE(kb_test::eventually([&] { return standalone_test::listed_sources(icecast).size() == 2; }, seconds(60)));
  kb_test::CapturedLog log;

  // An unchanged configuration (304) restarts nothing.
  const auto fetches = fake_.requests_to("config/").size();
  // Asks the loop for a fetch although no heartbeat named a new version. The lock is a temporary
  // and is released at the end of the statement, before the wait in which the loop needs it.
  core().state.lock()->config_needed = true;
  ASSERT_TRUE(kb_test::eventually([&] { return fake_.requests_to("config/").size() > fetches; }));
  // The fetch is counted before its answer has been used. One more heartbeat shows that the loop
  // got past the 304, and only then does the missing log line mean anything.
  ASSERT_TRUE(heartbeats_at_least(fake_.requests_to("heartbeat/").size() + 1));
  EXPECT_FALSE(log.contains("restarting sinks"));

  // Even a new display name restarts the outputs; mount, bit rate and target are the same as
  // before.
  fake_.update_config([](backend::DeviceConfig& c) { c.streams[1].name = "low, renamed"; });
  ASSERT_TRUE(kb_test::eventually(
      [&] { return log.contains("streams, targets or credentials changed: restarting sinks", "info"); }));
  std::size_t restarts = 0;
  for (const auto& l : log.lines()) {
    if (l.message == "streams, targets or credentials changed: restarting sinks") ++restarts;
  }
  EXPECT_EQ(restarts, 1u);
  ASSERT_TRUE(kb_test::eventually([&] { return standalone_test::listed_sources(icecast).size() == 2; }, seconds(60)));
  EXPECT_EQ(broadcaster_->role(), kb::api::Role::OnAir);
}

TEST_F(KestrunTest, AnUngrantedRequestWaitsForTheBackendAndSendsAHeartbeatAtOnce) {
  kb_test::CapturedLog log;
  fake_.set_radio(kb_test::FakeRadio{config_with_streams(9), 60.0});
  // Another device already holds the air, so the request from dev-a opens a transition instead of
  // being granted on the spot.
  fake_.set_desired("dev-b", backend::Desired{kb::api::Role::OnAir, 0.0f, std::nullopt});
  start();
  ASSERT_TRUE(heartbeats_at_least(1));
  const auto before = fake_.requests_to("heartbeat/").size();
  auto r = broadcaster_->go_on_air().wait();
  // The call succeeds although the role does not change: it reports that the backend took the
  // request, and the air itself comes later through a heartbeat reply.
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_TRUE(log.contains("handover pending: waiting for the backend to put this device on air", "info"));
  EXPECT_EQ(broadcaster_->role(), kb::api::Role::Standby);
  // The pace is a minute: only the wake-up explains another heartbeat within
  // half of it.
  EXPECT_TRUE(heartbeats_at_least(before + 1, seconds(30)));
  ASSERT_TRUE(fake_.open_transition());
  EXPECT_EQ(fake_.open_transition()->state, kb::api::TransitionState::Requested);
}

// A reply describes what the backend wanted when it answered. If the operator stops locally in the
// meantime, applying it would put the device back on air against that stop.
TEST_F(KestrunTest, AHeartbeatReplyHeldBackUntilAfterALocalStopIsDropped) {
  kb::core::HeartbeatPaceForTesting pace;
  fake_.set_radio(kb_test::FakeRadio{config_with_streams(9), 30.0});
  start();
  ASSERT_TRUE(heartbeats_at_least(1));
  ASSERT_TRUE(broadcaster_->go_on_air().wait());
  ASSERT_EQ(broadcaster_->role(), kb::api::Role::OnAir);
  // The reply to the next heartbeat still wants the device on air.
  fake_.hold("heartbeat/");
  // Wakes the loop from its 30 s wait, so the heartbeat to be held is sent now.
  core().heartbeat_now.notify_one();
  ASSERT_TRUE(kb_test::eventually([&] { return fake_.held("heartbeat/") == 1; }));
  // The loop is stuck in the held request and computes no wait meanwhile. The entry at this index
  // will therefore be the one that follows the late reply.
  const auto waits_before = pace.waits().size();
  broadcaster_->local_stop();
  fake_.release("heartbeat/");
  ASSERT_TRUE(kb_test::eventually([&] { return pace.waits().size() > waits_before; }));
  const auto waits = pace.waits();
  EXPECT_EQ(waits[waits_before], kb::core::kDroppedWait);
  // The stale reply started nothing: the device stays stopped.
  EXPECT_EQ(broadcaster_->role(), kb::api::Role::Standby);
  EXPECT_TRUE(core().state.lock()->persisted.role_state.local_stop);
  // The role alone would not prove it: the list of sinks must be empty too, since an output could
  // have been started before the role was put right.
  EXPECT_TRUE(core().sinks.lock()->empty());
}

TEST_F(KestrunTest, WhileTheStateCannotBeSavedHeartbeatsReportTheSavedRevision) {
  fake_.set_radio(kb_test::FakeRadio{radio_config(), 1.0});
  start();
  ASSERT_TRUE(heartbeats_at_least(1));
  std::filesystem::remove_all(dir_ / "state.json");
  // A directory with something in it takes the place of the file, so a save can neither write to
  // that path nor rename a new file over it. This also holds for a test run as root, where
  // permission bits would not stop the save.
  std::filesystem::create_directories(dir_ / "state.json" / "inner");
  const auto rev = fake_.set_desired("dev-a", backend::Desired{kb::api::Role::Standby, -5.0f, std::nullopt});
  // The revision is recorded as applied before the gain it carries is stored.
  ASSERT_TRUE(kb_test::eventually([&] {
    const auto st = core().state.lock();
    return st->persisted.role_state.applied_rev == rev && st->persisted.gain_db == -5.0f;
  })) << "gain " << core().state.lock()->persisted.gain_db;
  // Two more heartbeats, both still with the revision "state.json" holds.
  const auto asked = fake_.requests_to("heartbeat/").size();
  ASSERT_TRUE(heartbeats_at_least(asked + 2));
  // The two heartbeats that came after the change was applied in memory. Both must still send
  // revision 0, because a revision reported before it is on disk would be lost in a crash while
  // the backend took it as done.
  for (std::size_t i = asked; i < asked + 2; ++i) {
    auto sent = kb::json::from_text<backend::HeartbeatRequest>(fake_.requests_to("heartbeat/")[i].body);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->applied_rev, 0u);
  }
  // With the directory gone saving works again, and the core must catch up by itself: no new
  // revision arrives to prompt it.
  std::filesystem::remove_all(dir_ / "state.json");
  ASSERT_TRUE(kb_test::eventually([&] {
    const auto hb = fake_.device("dev-a")->last_heartbeat;
    return hb && hb->applied_rev == rev;
  }));
}

TEST_F(KestrunTest, ARestartCommandListedAgainAndAgainRunsOnce) {
  fake_.set_radio(kb_test::FakeRadio{radio_config(), 1.0});
  start();
  ASSERT_TRUE(heartbeats_at_least(1));
  kb_test::CapturedLog log;
  // The same id stands twice in one reply, and the fake repeats the list in later replies. Both
  // kinds of repetition have to be recognised by the id.
  fake_.set_commands("dev-a", {backend::Command{"c1", "restart"}, backend::Command{"c1", "restart"}});
  const auto asked = fake_.requests_to("heartbeat/").size();
  ASSERT_TRUE(heartbeats_at_least(asked + 3));
  std::size_t restarts = 0;
  for (const auto& l : log.lines()) {
    if (l.message == "restart command: audio engine and sinks") ++restarts;
  }
  EXPECT_EQ(restarts, 1u);
  const auto hb = fake_.device("dev-a")->last_heartbeat;
  ASSERT_TRUE(hb);
  // The id is reported back once, not once per listing, so the backend can tell that the command
  // was carried out.
  EXPECT_EQ(hb->executed_commands, std::vector<std::string>{"c1"});
}

// The same race as with a held heartbeat reply, here for the answer to the request itself. The
// local stop comes later than the request and must win, even though the backend grants it.
TEST_F(KestrunTest, AGoOnAirReplyOvertakenByALocalStopStartsNothing) {
  fake_.set_radio(kb_test::FakeRadio{config_with_streams(9), 30.0});
  start();
  ASSERT_TRUE(heartbeats_at_least(1));
  fake_.hold("go-on-air/");
  auto call = broadcaster_->go_on_air();
  ASSERT_TRUE(kb_test::eventually([&] { return fake_.held("go-on-air/") == 1; }));
  // The counter covers the time between sending the request and handling its answer. It has to be
  // back at zero at the end, also when the answer is dropped.
  EXPECT_EQ(core().state.lock()->go_on_air_in_flight, 1u);
  broadcaster_->local_stop();
  fake_.release("go-on-air/");
  auto r = call.wait();
  // Being overtaken is not an error: the call reports success, and only the effect on the device
  // is left out.
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(fake_.on_air_device(), std::string("dev-a")) << "the backend did grant it";
  EXPECT_EQ(broadcaster_->role(), kb::api::Role::Standby);
  EXPECT_TRUE(core().sinks.lock()->empty());
  EXPECT_EQ(core().state.lock()->go_on_air_in_flight, 0u);
}

TEST_F(KestrunTest, GainIsPostedAndAppliedByTheRepliedRevision) {
  start();
  ASSERT_TRUE(heartbeats_at_least(1));
  auto r = broadcaster_->set_gain_db(-3.2f).wait();
  ASSERT_TRUE(r) << r.error().debug();
  auto posts = fake_.requests_to("desired/");
  ASSERT_EQ(posts.size(), 1u);
  // The gain is a float, and -3.2 has no exact binary form. Widened to double it prints as
  // -3.200000047683716, so that is the text to expect.
  EXPECT_EQ(posts[0].body, R"({"gain_db":-3.200000047683716})");
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_FLOAT_EQ(core().state.lock()->persisted.gain_db, -3.2f);
  // The new gain is taken over with the revision from the reply, so the device already counts as
  // up to date and need not wait for a heartbeat to tell it.
  EXPECT_EQ(core().state.lock()->persisted.role_state.applied_rev, fake_.device("dev-a")->desired_rev);

  r = broadcaster_->set_input_device(std::nullopt).wait();
  ASSERT_TRUE(r) << r.error().debug();
  posts = fake_.requests_to("desired/");
  ASSERT_EQ(posts.size(), 2u);
  // No device has to be sent as an explicit null. Leaving the field out would make the body an
  // empty object, which asks for no change at all.
  EXPECT_EQ(posts[1].body, R"({"input_device":null})");
}

// The backend comes first: the gain is posted and taken over only after it is accepted, so a 500
// leaves the stored 0 dB in place and the device agrees with the backend.
TEST_F(KestrunTest, AGainTheBackendRefusesChangesNothing) {
  start();
  ASSERT_TRUE(heartbeats_at_least(1));
  fake_.fail_next("desired/", kb_test::ScriptedReply{500, "", "text/plain"});
  auto r = broadcaster_->set_gain_db(-6.0f).wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Backend);
  EXPECT_FLOAT_EQ(core().state.lock()->persisted.gain_db, 0.0f);
}

TEST_F(KestrunTest, GainOutsideItsRangeIsRefusedWithItsText) {
  start();
  // Two values half a decibel outside the range, then two that are no usable numbers. NaN matters
  // most, as it is neither below -30 nor above 20 and passes a check written as two comparisons.
  for (float g : {20.5f, -30.5f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    auto r = broadcaster_->set_gain_db(g).wait();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidInput);
    EXPECT_EQ(r.error().detail(), std::string("gain must be between -30 and 20 dB"));
  }
  // The range is checked before anything is sent, so the backend sees none of these values.
  EXPECT_TRUE(fake_.requests_to("desired/").empty());
}

TEST_F(KestrunTest, LoggedOutGainIsRefused) {
  // Replaces the secret store with an empty one and so removes the token the constructor put
  // there. The state still names the device and its mode, so the missing token alone decides that
  // it is logged out.
  kb_test::write_file(dir_ / "secrets.json", "{}");
  start();
  auto r = broadcaster_->set_gain_db(-1.0f).wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::NotLoggedIn);
  EXPECT_TRUE(fake_.requests_to("desired/").empty());
}

TEST_F(KestrunTest, StandaloneModeAppliesGainWithoutTheBackendEvenWithAToken) {
  // The idle second of the heartbeat loop passes ten times as fast.
  kb::core::HeartbeatPaceForTesting pace(10);
  auto s = kestrun_state();
  s.mode = kb::api::Mode::Standalone;
  write_state(s);
  start();
  // Twenty is the upper end of the permitted range and is accepted, where 20.5 is refused.
  auto r = broadcaster_->set_gain_db(20.0f).wait();
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_FLOAT_EQ(core().state.lock()->persisted.gain_db, 20.0f);
  // The loop looks at the state before each wait, and a request it makes is
  // answered before its next wait begins: three more waits hold a whole turn
  // that saw the token and asked nothing.
  const auto waits = pace.waits().size();
  ASSERT_TRUE(kb_test::eventually([&] { return pace.waits().size() >= waits + 3; }));
  // The fake records what reaches it, so an empty list shows that neither the gain nor the loop
  // used the token, although one is stored.
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_NE(kb_test::read_file(dir_ / "state.json").find("\"gain_db\": 20"), std::string::npos);
}

TEST_F(KestrunTest, NoRequestHeaderTokenOrPasswordReachesALogLine) {
  kb_test::CapturedLog log;
  kb::core::HeartbeatPaceForTesting pace(10);
  fake_.set_radio(kb_test::FakeRadio{config_with_streams(9), 1.0});
  // A rejected and a failed fetch before the good one; a refused heartbeat.
  fake_.fail_next("config/", kb_test::ScriptedReply{401, R"({"code":"invalid_token"})"});
  fake_.fail_next("heartbeat/", kb_test::ScriptedReply{500, "oops", "text/plain"});
  start();
  // Waits until the failures are over: the second fetch has been made, the 401 no longer counts as
  // a revocation and the backend is reachable. The calls that follow then run with a working
  // login.
  ASSERT_TRUE(kb_test::eventually([&] {
    const auto s = snap();
    return fake_.requests_to("config/").size() >= 2 && !s.backend.revoked && s.backend.reachable;
  }));
  ASSERT_TRUE(broadcaster_->go_on_air().wait());
  ASSERT_TRUE(broadcaster_->set_gain_db(-2.0f).wait());
  ASSERT_TRUE(broadcaster_->set_input_device(std::string("Elsewhere")).wait());
  // An outage and a recovery are included because connection errors take another path to the log
  // than HTTP errors do.
  fake_.go_down();
  ASSERT_TRUE(kb_test::eventually([&] { return !snap().backend.reachable; }));
  fake_.come_back();
  ASSERT_TRUE(kb_test::eventually([&] { return snap().backend.reachable; }, seconds(30)));
  // A conditional fetch went out too.
  core().state.lock()->config_needed = true;
  ASSERT_TRUE(kb_test::eventually([&] {
    for (const auto& q : fake_.requests_to("config/")) {
      // Seen at the fake, so the header name did travel in a request; its absence from the log
      // below is then worth checking.
      if (q.has_header("if-none-match")) return true;
    }
    return false;
  }));
  broadcaster_->local_stop();

  // The log and the two secrets are lowered alike, so a header name is found however its letters
  // are written.
  const std::string all = lower(log.all_text());
  // An empty log would pass each of the searches below without proving anything.
  ASSERT_FALSE(all.empty());
  for (const std::string& secret : {lower(kToken), lower(kPassword), std::string("authorization"),
                                   std::string("bearer"), std::string("if-none-match"), std::string("cookie"),
                                   std::string("password:"), std::string("password=")}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in:\n" << log.all_text();
  }
}

TEST_F(KestrunTest, AShutdownLandingJustBeforeTheWaitEndsItAtOnce) {
  kb::core::HeartbeatPaceForTesting pace;
  // With a minute between heartbeats, a shutdown signal that the wait misses would keep the loop
  // for far longer than the 30 s allowed below.
  fake_.set_radio(kb_test::FakeRadio{radio_config(), 60.0});
  start();
  ASSERT_TRUE(kb_test::eventually([&] { return !pace.waits().empty(); }));
  // The next wait stops right after the loop's last look at the shutdown flag.
  pace.hold_next_wait();
  // Ends the current wait, so the loop goes round once more and runs into the held one.
  core().heartbeat_now.notify_one();
  ASSERT_TRUE(kb_test::eventually([&] { return pace.holding(); }));
  // Holds the core by a reference of its own, because it is still read below while another thread
  // shuts the broadcaster down.
  const std::shared_ptr<Core> running = broadcaster_->core();
  std::thread stopping;
  {
    // The shutdown gives its signal, then waits here for the drive lock, so
    // the run time is still there when the held wait goes on.
    auto drive = kb::util::lock(running->drive_lock);
    // The shutdown blocks on the drive lock held here, so it needs its own thread; called directly
    // it would wait for this very scope to end.
    stopping = std::thread([&] { broadcaster_->shutdown(); });
    // Checked with EXPECT up to the join. A failing ASSERT would leave the test with a joinable
    // thread, and destroying one ends the whole program.
    EXPECT_TRUE(kb_test::eventually([&] { return running->shutdown_signal.is_set(); }));
    pace.release_wait();
    // Well before the minute is out, with room for a busy machine.
    EXPECT_TRUE(kb_test::eventually([&] { return pace.stops() == 1; }, seconds(30)))
        << "a minute's wait armed after the signal must end at once";
  }
  // Joined only after the scope has released the drive lock. Inside it, each thread would wait for
  // the other.
  stopping.join();
}

// A configuration asked for before a channel change and answered after it
// belongs to the old channel: it is dropped, and the next fetch brings the
// new channel's.
TEST_F(KestrunTest, AConfigurationReplyFromBeforeAChannelChangeIsDropped) {
  // The radio needs a second channel, or there would be nothing to switch to.
  auto c = radio_config();
  c.channels.push_back(kb::api::ChannelRef{"jazz", "Jazz"});
  fake_.set_radio(kb_test::FakeRadio{c, 1.0});
  kb_test::CapturedLog log;
  start();
  ASSERT_TRUE(heartbeats_at_least(1));
  fake_.hold("config/");
  // The next heartbeat names v2, which the loop then fetches.
  fake_.update_config([](backend::DeviceConfig& config) { config.source.username = "old-channel"; });
  // The fetch for v2 is now under way and unanswered, which is the moment the channel change has
  // to fall into.
  ASSERT_TRUE(kb_test::eventually([&] { return fake_.held("config/") == 1; }));
  ASSERT_TRUE(broadcaster_->set_channel("jazz").wait());
  fake_.release("config/");
  ASSERT_TRUE(kb_test::eventually([&] { return log.contains("config reply from before a channel change dropped"); }));
  ASSERT_TRUE(kb_test::eventually([&] {
    const auto s = snap();
    return s.channel == kb::api::ChannelRef{"jazz", "Jazz"} && !s.channel_pending;
  }));
  // The versions count the changes: v1 at the start, v2 for the new user name, v3 for the new
  // channel. The device must arrive at v3 without having taken v2.
  EXPECT_EQ(snap().config_version, std::optional<std::string>("v3"));
  EXPECT_FALSE(log.contains("config received version=v2"));
}

// ---- hostile replies ----

// What must never come out of a hostile reply: a terminal escape, a line
// break inside a value, the device token, or text by the megabyte.
void expect_small_and_clean(const std::string& text, std::size_t max_bytes, const std::string& where) {
  EXPECT_LE(text.size(), max_bytes) << where;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << where;
  EXPECT_EQ(text.find("\\u001b"), std::string::npos) << where;
  EXPECT_EQ(text.find(kToken), std::string::npos) << where;
}

// Returns the length in bytes of the longest message and checks on the way that no message holds a
// line break, which would look like a second entry. A faulty message is quoted only up to 200
// bytes, as it may be very long.
std::size_t longest_line(const kb_test::CapturedLog& log) {
  std::size_t most = 0;
  for (const auto& l : log.lines()) {
    most = std::max(most, l.message.size());
    EXPECT_EQ(l.message.find_first_of("\r\n"), std::string::npos) << l.message.substr(0, 200);
  }
  return most;
}

// Counts messages, not occurrences, and only those at warning level. Tests use it to show that a
// repeated cause is reported once.
std::size_t warnings_with(const kb_test::CapturedLog& log, std::string_view text) {
  std::size_t n = 0;
  for (const auto& l : log.lines()) {
    if (l.level == "warning" && l.message.find(text) != std::string::npos) ++n;
  }
  return n;
}

// One error body and its label. The label is also compared in the test: the case named "token
// echoed" gets an extra check for the redaction mark.
struct HostileError {
  const char* name;
  std::string body;
};

TEST_F(KestrunTest, AHostileErrorDetailReachesTheSnapshotAndTheLogShortCleanAndRedacted) {
  kb::core::HeartbeatPaceForTesting pace(20);
  const std::string flood(900'000, 'x');
  const std::vector<HostileError> cases = {
      // The detail starts where a reader would take it for a line of the log.
      {"huge detail", R"({"code":"boom","detail":"\u001b[2J\n2026-12-17 [error] forged )" + flood + R"("})"},
      {"token echoed", R"({"code":"invalid_token","detail":"token )" + std::string(kToken) + R"( is not valid\r\nforged"})"},
      {"huge code", R"({"code":")" + flood + R"(\u001bforged","detail":"d"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kb_test::CapturedLog log;
    fake_.script("heartbeat/", kb_test::ScriptedReply{500, c.body});
    start();
    ASSERT_TRUE(heartbeats_at_least(fake_.requests_to("heartbeat/").size() + 2));
    ASSERT_TRUE(kb_test::eventually([&] { return snap().backend.last_error.has_value(); }));
    expect_small_and_clean(kb::json::to_text(snap()), 20'000, "snapshot");
    const auto detail = snap().backend.last_error->detail().value_or("");
    // The limit is in characters, not bytes, so the detail is measured by its UTF-8 length.
    EXPECT_LE(kb::util::utf8_length(detail), 200u) << detail;
    // The snapshot file is written separately from the one in memory, so the test waits until the
    // file holds the error before it measures the file.
    ASSERT_TRUE(kb_test::eventually([&] {
      return kb_test::read_file(dir_ / "snapshot.json").find("lastError") != std::string::npos;
    }));
    expect_small_and_clean(kb_test::read_file(dir_ / "snapshot.json"), 20'000, "snapshot.json");
    expect_small_and_clean(log.all_text(), 200'000, "log");
    EXPECT_LE(longest_line(log), 400u);
    if (std::string_view(c.name) == "token echoed") {
      // The token must not just vanish: the mark in its place shows a reader that something was
      // taken out.
      EXPECT_TRUE(log.contains("[redacted]")) << log.all_text();
    }
    broadcaster_->shutdown();
    broadcaster_.reset();
  }
}

TEST_F(KestrunTest, HostileNamesProgrammeAndGainAreCutCleanedAndBoundedOnce) {
  auto config = radio_config();
  // The two control characters are removed first and the rest is cut to 200 afterwards. What is
  // left of the sequence, ]0;owned, has 8 characters, so 192 of the 300 letters remain. Cutting
  // first would have given a shorter name.
  config.radio.name = "\x1b]0;owned\x07" + std::string(300, 'R');
  config.channel->name = "Main\r\nforged";
  config.channels = {kb::api::ChannelRef{"main", std::string(5000, 'C')}};
  fake_.set_radio(kb_test::FakeRadio{config, 1.0, "\x1b[31m" + std::string(500'000, 'P')});
  // Close to the largest float and still finite, so a check for infinity alone would let it pass.
  // It must come out as the upper limit of 20 dB.
  fake_.set_desired("dev-a", backend::Desired{kb::api::Role::Standby, 3e38f, std::nullopt});
  kb_test::CapturedLog log;
  start();
  // The saved gain is 0, so another value shows that the wish from the heartbeat reply has been
  // applied.
  ASSERT_TRUE(kb_test::eventually([&] { return snap().gain_db != 0.0f; }));
  ASSERT_TRUE(heartbeats_at_least(3));

  const auto s = snap();
  expect_small_and_clean(kb::json::to_text(s), 20'000, "snapshot");
  ASSERT_TRUE(s.radio.has_value());
  EXPECT_EQ(s.radio->name, "]0;owned" + std::string(192, 'R'));
  ASSERT_TRUE(s.channel.has_value());
  EXPECT_EQ(s.channel->name, "Mainforged");
  ASSERT_EQ(s.channels.size(), 1u);
  EXPECT_EQ(s.channels[0].name, std::string(200, 'C'));
  // Stored, shown and applied alike.
  EXPECT_FLOAT_EQ(s.gain_db, 20.0f);
  {
    auto st = core().state.lock();
    EXPECT_FLOAT_EQ(st->persisted.gain_db, 20.0f);
    ASSERT_TRUE(st->persisted.role_state.desired.has_value());
    // The wish itself is stored with the limited gain too. If it kept 3e38, the stored wish and
    // the applied gain would disagree.
    EXPECT_FLOAT_EQ(st->persisted.role_state.desired->gain_db, 20.0f);
    ASSERT_TRUE(st->programme.has_value());
    // The programme has a limit of 256: without the escape byte 4 characters of the sequence
    // remain, and 252 letters fill the rest.
    EXPECT_EQ(*st->programme, "[31m" + std::string(252, 'P'));
  }
  EXPECT_TRUE(kb_test::eventually([&] {
    const auto file = kb_test::read_file(dir_ / "state.json");
    // Both conditions are needed: the file must have lost the huge number and must already hold
    // the limited one.
    return file.find("e+38") == std::string::npos && file.find("\"gain_db\": 20") != std::string::npos;
  })) << kb_test::read_file(dir_ / "state.json");
  EXPECT_LE(kb_test::read_file(dir_ / "state.json").size(), 20'000u);

  // One warning per field that was cut, however many heartbeats repeat it.
  EXPECT_EQ(warnings_with(log, "field=radio.name"), 1u);
  EXPECT_EQ(warnings_with(log, "field=channels.name"), 1u);
  EXPECT_EQ(warnings_with(log, "field=programme"), 1u);
  EXPECT_EQ(warnings_with(log, "field=channel.name"), 0u);  // cleaned, not cut
  EXPECT_EQ(warnings_with(log, "the backend asked for a gain outside"), 1u);
  EXPECT_LE(longest_line(log), 400u);
}

// The outputs going on air would start now.
std::size_t outputs_of(kb::core::Core& core) {
  // The lock has to live until build_specs() returns, because that works on the locked state. An
  // error from it counts as no outputs.
  auto st = core.state.lock();
  auto specs = core.build_specs(*st, false);
  return specs ? specs.value().size() : 0;
}

// A configuration change and what must be left of it. The sinks are the entries shown in the
// snapshot, including those that only carry an error; the outputs are those that would really be
// started. A stream at an impossible bit rate therefore counts in the first figure and not in the
// second.
struct HostileConfig {
  const char* name;
  std::function<void(backend::DeviceConfig&)> change;
  std::size_t sinks;
  std::size_t outputs;
  std::vector<std::string> warned;  // one WARN each, and all in the snapshot's warning
};

TEST_F(KestrunTest, AConfigurationOverACapOrWithABadNumberIsTrimmedOnceAndStaysTrimmedAtTheNextStart) {
  const std::vector<HostileConfig> cases = {
      {"200 streams to 5000 targets at 4 GHz",
       [](backend::DeviceConfig& c) {
         // Targets are cut first: 5000 less 16 gives the 4984 in the notice. With 16 targets only
         // 4 streams fit into 64 outputs, so 196 of the 200 go, and 4 times 16 makes the 64
         // expected sinks.
         for (int i = 0; i < 200; ++i) c.streams.push_back({i, "s", "/s" + std::to_string(i), 128, "mp3", true});
         for (int i = 0; i < 5000; ++i) c.targets.push_back({"t" + std::to_string(i), "127.0.0.1", 8000, false});
         c.audio.sample_rate = 4'000'000'000u;
       },
       64, 64,
       {"4984 targets over the cap of 16", "196 streams over the caps of 16 streams and 64 outputs",
        "sample rate 4000000000 Hz replaced by 44100"}},
      {"bad bit rate, port, channels and rate",
       [](backend::DeviceConfig& c) {
         c.streams = {backend::StreamWire{1, "high", "/high.mp3", 128, "mp3", true},
                      backend::StreamWire{2, "odd", "/odd.mp3", 1000, "mp3", true}};
         // The target without a port is removed, leaving one. Two streams to one target make two
         // sinks, but 1000 kbit/s cannot be encoded, so only one output would start.
         c.targets = {kb::api::TargetInfo{"no port", "127.0.0.1", 0, false},
                      kb::api::TargetInfo{"local", "127.0.0.1", 8000, false}};
         c.audio = {0, 7};
       },
       2, 1,
       {"1 target without a port 1-65535", "sample rate 0 Hz replaced by 44100", "7 channels replaced by 2",
        "1 stream at a bit rate MP3 cannot be sent at"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve_config(c.change);
    kb_test::CapturedLog log;
    start();
    ASSERT_TRUE(kb_test::eventually([&] { return snap().config_version == std::optional<std::string>("v1"); }));
    // Three more heartbeats give a notice that is wrongly repeated on each round the chance to
    // show up in the counts below.
    ASSERT_TRUE(heartbeats_at_least(fake_.requests_to("heartbeat/").size() + 3));

    const auto s = snap();
    EXPECT_EQ(s.sinks.size(), c.sinks);
    EXPECT_EQ(outputs_of(core()), c.outputs);
    // However many things were changed, the snapshot has one warning, and its detail names them
    // all.
    ASSERT_EQ(s.warnings.size(), 1u);
    EXPECT_EQ(s.warnings[0].code, kb::api::WarningCode::ConfigTrimmed);
    for (const auto& change : c.warned) {
      EXPECT_EQ(warnings_with(log, change), 1u) << change;
      EXPECT_NE(s.warnings[0].detail.find(change), std::string::npos) << change;
    }
    for (const auto& sink : s.sinks) {
      // The stream is kept and shown with the reason it cannot run. Its rate refers to 44100 Hz,
      // the value put in place of the sample rate of 0.
      if (sink.bitrate == 1000) {
        EXPECT_EQ(sink.error, "bit rate 1000 kbit/s is not supported at 44100 Hz");
      }
    }
    ASSERT_TRUE(kb_test::eventually([&] {
      return kb_test::read_file(dir_ / "snapshot.json").find("config_trimmed") != std::string::npos;
    }));
    EXPECT_LE(kb_test::read_file(dir_ / "snapshot.json").size(), 60'000u);
    EXPECT_LE(kb_test::read_file(dir_ / "state.json").size(), 20'000u);
    broadcaster_->shutdown();
    broadcaster_.reset();

    // The saved configuration is the trimmed one: the next start runs at a
    // rate the encoder takes and builds no more than before, without a word.
    kb_test::CapturedLog again;
    start();
    // Read directly after the start, with no fetch awaited, so the rate comes from the saved
    // configuration.
    EXPECT_EQ(core().sample_rate, 44100u);
    EXPECT_EQ(snap().sinks.size(), c.sinks);
    EXPECT_EQ(outputs_of(core()), c.outputs);
    ASSERT_TRUE(heartbeats_at_least(fake_.requests_to("heartbeat/").size() + 2));
    EXPECT_EQ(warnings_with(again, "the configuration goes past"), 0u);
    // The backend answered "unchanged": what was taken out is still shown.
    EXPECT_EQ(fake_.requests_to("config/").back().header("if-none-match"), std::optional<std::string>("\"v1\""));
    const auto after = snap();
    ASSERT_EQ(after.warnings.size(), 1u);
    EXPECT_EQ(after.warnings[0].code, kb::api::WarningCode::ConfigTrimmed);
    // The trimmed configuration gives no hint of what was removed, so the text can only come from
    // the notice saved with it.
    EXPECT_EQ(after.warnings[0].detail, s.warnings[0].detail);
    broadcaster_->shutdown();
    broadcaster_.reset();
  }
}

TEST_F(KestrunTest, EightyThousandChannelsAreCutToTheCapAndTheNextStartKeepsTheLogInAndTheSettings) {
  // Each setting gets a value unlike its default, so a state file that was thrown away and begun
  // afresh would show at the end.
  auto state = kestrun_state();
  kb::api::ServerProfile home;
  home.id = "home-1";
  home.name = "Home";
  home.host = "stream.example.test";
  home.mount = "/live";
  state.profiles = {home};
  state.manual_title = "Morning show";
  state.gain_db = -4.5f;
  state.loudness.enabled = true;
  write_state(state);
  store_secret(kb::secrets::kSourcePassword, kPassword);

  // What a backend may send within the 1 MiB a reply may have: 80,000
  // channels without names.
  auto config = radio_config();
  config.config_version = "v1";
  config.channels.clear();
  fake_.set_radio(kb_test::FakeRadio{config, 1.0});
  std::string body = kb::json::to_text(config);
  const std::string no_channels = "\"channels\":[]";
  // The list is put in as text, in place of the empty one, so that its entries can lack a name.
  // The assertion guards against a change in how an empty list is written.
  const auto at = body.find(no_channels);
  ASSERT_NE(at, std::string::npos) << body;
  std::string channels = "\"channels\":[";
  // An entry takes 12 bytes and a comma one more, so 80,000 of them come to 1,039,999 bytes. That
  // is above a million and leaves some 8,500 bytes below 1 MiB for the rest of the body, as the
  // two assertions confirm.
  for (int i = 0; i < 80'000; ++i) channels += i == 0 ? "{\"slug\":\"a\"}" : ",{\"slug\":\"a\"}";
  body.replace(at, no_channels.size(), channels + "]");
  ASSERT_GT(body.size(), 1'000'000u);
  ASSERT_LT(body.size(), 1u << 20);
  fake_.script("config/", kb_test::ScriptedReply{200, body});

  kb_test::CapturedLog log;
  start();
  ASSERT_TRUE(kb_test::eventually([&] { return snap().config_version == std::optional<std::string>("v1"); }));
  // 80,000 channels less the 256 that are kept.
  const std::string notice = "79744 channels over the cap of 256";
  EXPECT_EQ(warnings_with(log, notice), 1u);
  auto s = snap();
  EXPECT_EQ(s.channels.size(), backend::kMaxChannels);
  ASSERT_EQ(s.warnings.size(), 1u);
  EXPECT_EQ(s.warnings[0].code, kb::api::WarningCode::ConfigTrimmed);
  EXPECT_EQ(s.warnings[0].detail, notice);
  // The bound on the file shows that the cut list is what was saved; the full one would take more
  // than ten times as much.
  EXPECT_LE(kb_test::read_file(dir_ / "state.json").size(), 100'000u);
  broadcaster_->shutdown();
  broadcaster_.reset();

  // The backend now has nothing new.
  fake_.script("config/", kb_test::ScriptedReply{304, ""});
  kb_test::CapturedLog again;
  start();
  ASSERT_TRUE(kb_test::eventually([&] { return fake_.requests_to("config/").size() >= 2; }));
  ASSERT_TRUE(heartbeats_at_least(fake_.requests_to("heartbeat/").size() + 1));
  // Neither the message nor the set-aside file may appear, and the checks that follow show that
  // login, profiles and settings came through the restart.
  EXPECT_FALSE(again.contains("cannot read state file"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "state.json.unreadable"));
  EXPECT_EQ(warnings_with(again, "the configuration goes past"), 0u);
  s = snap();
  EXPECT_TRUE(s.logged_in);
  EXPECT_EQ(s.device_id, std::optional<std::string>("dev-a"));
  EXPECT_EQ(s.mode, kb::api::Mode::Kestrun);
  EXPECT_EQ(s.channels.size(), backend::kMaxChannels);
  ASSERT_EQ(s.warnings.size(), 1u);
  EXPECT_EQ(s.warnings[0].code, kb::api::WarningCode::ConfigTrimmed);
  EXPECT_EQ(s.warnings[0].detail, notice);
  EXPECT_EQ(broadcaster_->list_profiles(), state.profiles);
  auto st = core().state.lock();
  EXPECT_EQ(st->persisted.manual_title, state.manual_title);
  EXPECT_EQ(st->persisted.gain_db, state.gain_db);
  EXPECT_TRUE(st->persisted.loudness.enabled);
}

TEST_F(KestrunTest, ASavedConfigurationWithRawNamesAndABadRateIsCleanedAtStart) {
  auto saved = radio_config();
  saved.config_version = "old";
  saved.radio.name = "\x1b[2JKestrun\r\nFM";
  // Twenty streams to one target are within the limit on outputs, so the limit of 16 streams alone
  // decides and 4 are dropped.
  for (int i = 0; i < 20; ++i) {
    saved.streams.push_back({i, "s\n" + std::string(300, 'n'), "/s" + std::to_string(i), 128, "mp3", true});
  }
  saved.targets = {kb::api::TargetInfo{"local", "127.0.0.1", 8000, false}};
  saved.audio.sample_rate = 4'000'000'000u;
  auto state = kestrun_state();
  // The radio's name is saved in two places, in the configuration and beside it, and both start
  // out with the raw text.
  state.radio = saved.radio;
  keep_config(saved, state);
  kb_test::CapturedLog log;
  start();
  // No fetch has been awaited, so this and the snapshot below show what the start itself made of
  // the saved configuration.
  EXPECT_EQ(core().sample_rate, 44100u);
  const auto s = snap();
  EXPECT_EQ(s.streams.size(), 16u);
  EXPECT_EQ(s.sinks.size(), 16u);
  ASSERT_TRUE(s.radio.has_value());
  EXPECT_EQ(s.radio->name, "[2JKestrunFM");
  // The line break is removed before the cut to 200, which leaves the s and 199 of the 300
  // letters.
  EXPECT_EQ(s.streams[0].name, "s" + std::string(199, 'n'));
  ASSERT_EQ(s.warnings.size(), 1u);
  EXPECT_EQ(s.warnings[0].code, kb::api::WarningCode::ConfigTrimmed);
  EXPECT_EQ(warnings_with(log, "4 streams over the caps"), 1u);
  EXPECT_EQ(warnings_with(log, "sample rate 4000000000 Hz replaced by 44100"), 1u);
  // One warning for the field, although the name is too long in each of the streams.
  EXPECT_EQ(warnings_with(log, "field=streams.name"), 1u);
  ASSERT_TRUE(heartbeats_at_least(2));
  const auto asked = fake_.requests_to("config/");
  ASSERT_FALSE(asked.empty());
  // The version survives the cleaning, so the device still asks only whether there is something
  // newer.
  EXPECT_EQ(asked[0].header("if-none-match"), std::optional<std::string>("\"old\""));
  // Saved cleaned, with what was taken out beside it.
  EXPECT_TRUE(kb_test::eventually([&] {
    return kb_test::read_file(dir_ / "state.json").find("\"sample_rate\": 4000000000") == std::string::npos;
  })) << kb_test::read_file(dir_ / "state.json");
  EXPECT_NE(kb_test::read_file(dir_ / "state.json").find("\"config_notice\": \"4 streams over the caps of 16 streams and 64 "
                                                         "outputs; sample rate 4000000000 Hz replaced by 44100\""),
            std::string::npos)
      << kb_test::read_file(dir_ / "state.json");
}

// The notice shown is the saved one followed by what this start removes itself, joined by a
// semicolon. With 300 channels saved, 300 less 256 gives the 44. If a start finds just what the
// saved notice already says, the text must not appear twice.
TEST_F(KestrunTest, TheSavedNoticeIsShownWithWhatTheStartTakesOutOnTop) {
  struct Case {
    const char* what;
    std::size_t channels;
    std::optional<std::string> saved;
    std::optional<std::string> shown;
  };
  const Case cases[] = {
      {"saved alone", 2, "1 target without a port 1-65535", "1 target without a port 1-65535"},
      {"found alone", 300, std::nullopt, "44 channels over the cap of 256"},
      {"both", 300, "1 target without a port 1-65535", "1 target without a port 1-65535; 44 channels over the cap of 256"},
      {"found again", 300, "44 channels over the cap of 256", "44 channels over the cap of 256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto saved = radio_config();
    saved.config_version = "v1";
    saved.channels.assign(c.channels, kb::api::ChannelRef{"main", "Main"});
    auto state = kestrun_state();
    state.config_notice = c.saved;
    keep_config(saved, state);
    // The fake is shared by all rounds, so the new fetch is recognised by the count rising above
    // this value.
    const auto fetches = fake_.requests_to("config/").size();
    start();
    ASSERT_TRUE(kb_test::eventually([&] { return fake_.requests_to("config/").size() > fetches; }));
    EXPECT_EQ(fake_.requests_to("config/").back().header("if-none-match"), std::optional<std::string>("\"v1\""));
    ASSERT_TRUE(heartbeats_at_least(fake_.requests_to("heartbeat/").size() + 2));
    const auto s = snap();
    ASSERT_EQ(s.warnings.size(), 1u);
    EXPECT_EQ(s.warnings[0].code, kb::api::WarningCode::ConfigTrimmed);
    EXPECT_EQ(s.warnings[0].detail, c.shown);
    // The combined text is stored as well, so a later start that finds nothing to remove can still
    // show it.
    EXPECT_EQ(core().state.lock()->persisted.config_notice, c.shown);
    broadcaster_->shutdown();
    broadcaster_.reset();
  }
}

// Names may be cut, identifiers may not: a shortened mount, host or slug would point at something
// else. One bad identifier therefore refuses the whole configuration, and nothing of it is kept.
TEST_F(KestrunTest, AnIdentifierTooLongOrWithAControlCharacterMakesABadReplyAndIsNeverKept) {
  // Made of one repeated letter, so a search for four of them finds even a small remnant in the
  // state file.
  const std::string huge(300'000, 'i');
  struct Case {
    const char* name;
    std::function<void(backend::DeviceConfig&)> change;
    const char* fault;
  };
  const Case cases[] = {
      {"long mount", [&](backend::DeviceConfig& c) { c.streams = {{1, "s", "/" + huge, 128, "mp3", true}}; },
       "streams.mount is longer than 256 characters"},
      {"escape in host", [](backend::DeviceConfig& c) { c.targets = {{"t", "evil\x1b]0;x\x07", 8000, false}}; },
       "targets.host holds a control character"},
      {"long slug", [&](backend::DeviceConfig& c) { c.channel->slug = huge; }, "channel.slug is longer than 256"},
      {"long config_version", [&](backend::DeviceConfig& c) { c.config_version = huge; },
       "config_version is longer than 256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve_config(c.change);
    kb_test::CapturedLog log;
    start();
    ASSERT_TRUE(kb_test::eventually([&] { return log.contains(c.fault); })) << log.all_text().substr(0, 2000);
    ASSERT_TRUE(heartbeats_at_least(fake_.requests_to("heartbeat/").size() + 2));
    // There is no version either, so the next fetch does not claim to hold the configuration that
    // was refused.
    EXPECT_FALSE(snap().config_version.has_value());
    EXPECT_TRUE(snap().streams.empty());
    expect_small_and_clean(kb::json::to_text(snap()), 20'000, "snapshot");
    expect_small_and_clean(log.all_text(), 200'000, "log");
    EXPECT_LE(longest_line(log), 400u);
    EXPECT_EQ(kb_test::read_file(dir_ / "state.json").find("iiii"), std::string::npos);
    broadcaster_->shutdown();
    broadcaster_.reset();
  }

  // A desired input device is no different.
  fake_.set_radio(kb_test::FakeRadio{radio_config(), 1.0});
  fake_.set_desired("dev-a", backend::Desired{kb::api::Role::Standby, 0.0f, huge});
  kb_test::CapturedLog log;
  start();
  ASSERT_TRUE(kb_test::eventually([&] { return log.contains("desired.input_device is longer than 256"); }));
  {
    auto st = core().state.lock();
    // The gain and role beside it were valid, but the device name is not cut to fit: the input
    // stays as it was.
    EXPECT_EQ(st->persisted.input_device, kestrun_state().input_device);
  }
  EXPECT_LE(longest_line(log), 400u);
  EXPECT_EQ(kb_test::read_file(dir_ / "state.json").find("iiii"), std::string::npos);
}

TEST_F(KestrunTest, ASavedConfigurationWithABadIdentifierIsDroppedAndFetchedWhole) {
  auto saved = radio_config();
  saved.config_version = "old";
  // The slash and 1000 letters go well past the 256 characters a mount may have.
  saved.streams = {backend::StreamWire{1, "s", "/" + std::string(1000, 'm'), 128, "mp3", true}};
  auto state = kestrun_state();
  state.config = saved;
  write_state(state);
  store_secret(kb::secrets::kSourcePassword, kPassword);
  auto config = radio_config();
  // The backend still offers the same version, on purpose. Had the core dropped the configuration
  // but kept its version, the fetch would have been answered 304 and the device left with none.
  config.config_version = "old";
  fake_.set_radio(kb_test::FakeRadio{config, 1.0});
  kb_test::CapturedLog log;
  start();
  // Checked without a wait, since the saved configuration is examined before start() returns.
  EXPECT_TRUE(log.contains("the saved configuration is dropped: streams.mount is longer than 256", "warning"));
  ASSERT_TRUE(kb_test::eventually([&] { return snap().config_version == std::optional<std::string>("old"); }));
  const auto asked = fake_.requests_to("config/");
  ASSERT_FALSE(asked.empty());
  EXPECT_FALSE(asked[0].has_header("if-none-match"));
  EXPECT_TRUE(snap().streams.empty());
}

// Four rounds of 15,000 commands make 60,000 ids, none seen before and all of a type the core does
// not know. Remembering or logging each of them would let the state file, the heartbeats and the
// log grow with the backend's queue.
TEST_F(KestrunTest, AHeartbeatCommandFloodKeepsTheLogTheStateFileAndTheIdsBounded) {
  const kb::role::CommandNotesForTesting notes;
  kb::core::HeartbeatPaceForTesting pace(20);
  fake_.set_radio(kb_test::FakeRadio{radio_config(), 1.0});
  start();
  ASSERT_TRUE(heartbeats_at_least(1));
  kb_test::CapturedLog log;
  // Fresh ids on every round, as a backend replaying a growing queue would send.
  for (int round = 0; round < 4; ++round) {
    std::vector<backend::Command> flood;
    for (int i = 0; i < 15'000; ++i) {
      flood.push_back(backend::Command{"r" + std::to_string(round) + "-" + std::to_string(i), "reindex"});
    }
    fake_.set_commands("dev-a", std::move(flood));
    // The second new heartbeat is sent only after the reply to the first has been handled, so each
    // round's list is processed before the next replaces it.
    const auto asked = fake_.requests_to("heartbeat/").size();
    ASSERT_TRUE(heartbeats_at_least(asked + 2));
  }
  ASSERT_TRUE(kb_test::eventually([&] {
    const auto hb = fake_.device("dev-a")->last_heartbeat;
    // The first id of the last round at the front shows two things: the core takes a reply's
    // commands from the beginning, and the ids of earlier rounds have made way.
    return hb && !hb->executed_commands.empty() && hb->executed_commands.front() == "r3-0";
  }));
  const auto hb = fake_.device("dev-a")->last_heartbeat;
  EXPECT_EQ(hb->executed_commands.size(), kb::role::kMaxCommandsPerReply);
  EXPECT_EQ(core().state.lock()->persisted.role_state.executed_commands.size(), kb::role::kMaxCommandsPerReply);
  EXPECT_LE(kb_test::read_file(dir_ / "state.json").size(), 20'000u);
  EXPECT_EQ(warnings_with(log, "unknown command ignored"), 1u);
  // At most one such warning for each of the four rounds, while the unknown type is reported once
  // over all of them.
  EXPECT_LE(warnings_with(log, "listed too many commands"), 4u);
  EXPECT_LE(log.all_text().size(), 20'000u);
}

TEST_F(KestrunTest, AnIdentifierTooLongOrControlledRefusesTheWholeHeartbeatReply) {
  kb::core::HeartbeatPaceForTesting pace(20);
  // One character past the limit, so a comparison that is off by one would be noticed.
  const std::string over(kb::role::kMaxIdentifierChars + 1, 'i');
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"long command id", R"({"commands":[{"id":"ok","type":"restart"},{"id":")" + over + R"(","type":"restart"}]})"},
      {"command id with a line break", R"({"commands":[{"id":"c1\r\nforged","type":"restart"}]})"},
      {"long transition id",
       R"({"commands":[{"id":"ok","type":"restart"}],"transition":{"id":")" + over +
           R"(","state":"requested","your_part":"release"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kb_test::CapturedLog log;
    fake_.script("heartbeat/", kb_test::ScriptedReply{200, c.body});
    start();
    ASSERT_TRUE(heartbeats_at_least(fake_.requests_to("heartbeat/").size() + 2));
    ASSERT_TRUE(kb_test::eventually([&] { return snap().backend.last_error.has_value(); }));
    EXPECT_EQ(snap().backend.last_error->kind(), CoreError::Kind::Backend);
    // The same text is expected in all three cases, also for the id whose fault is a line break
    // and not its length.
    EXPECT_NE(snap().backend.last_error->detail().value_or("").find("identifier over 256 characters"),
              std::string::npos)
        << snap().backend.last_error->debug();
    // Nothing of the reply was used: not even the valid command beside it.
    EXPECT_FALSE(log.contains("restart command: audio engine and sinks"));
    {
      auto st = core().state.lock();
      EXPECT_TRUE(st->persisted.role_state.executed_commands.empty());
      // In the third case the fault lies in the transition, so neither it nor the command next to
      // it may have been stored.
      EXPECT_FALSE(st->persisted.role_state.transition);
    }
    EXPECT_EQ(kb_test::read_file(dir_ / "state.json").find(over), std::string::npos);
    EXPECT_LE(longest_line(log), 400u);
    broadcaster_->shutdown();
    broadcaster_.reset();
  }
}

// The version is sent back in If-None-Match, where a line break would begin a header of its own.
// Such a version counts as absent, while an overlong one refuses the configuration.
TEST_F(KestrunTest, AConfigVersionThatWouldBreakTheHeadIsNoVersion) {
  auto config = radio_config();
  config.config_version = "v2\r\nX-Injected: yes";
  fake_.set_radio(kb_test::FakeRadio{config, std::nullopt});
  // Captured over both runs: each fetches the configuration in full, which is why one or two
  // warnings are accepted at the end.
  kb_test::CapturedLog log;
  start();
  ASSERT_TRUE(heartbeats_at_least(1));
  broadcaster_->shutdown();
  broadcaster_.reset();
  EXPECT_TRUE(kb_test::eventually([] { return count_threads_named("kestrun-core") == 0; }, kCoreThreadsEnd));

  // The restart would send the stored version: it asks for the whole configuration instead.
  start();
  ASSERT_TRUE(kb_test::eventually([&] { return fake_.requests_to("config/").size() >= 2; }));
  for (const auto& q : fake_.requests()) {
    EXPECT_FALSE(q.has_header("x-injected")) << q.path;
    // Without a usable version there is nothing to compare, so no request in either run may be
    // conditional.
    EXPECT_FALSE(q.has_header("if-none-match")) << q.path;
  }
  EXPECT_GE(warnings_with(log, "config_version with a control character"), 1u);
  EXPECT_LE(warnings_with(log, "config_version with a control character"), 2u);  // once per configuration received
}

TEST_F(KestrunTest, AStoredTokenThatWouldBreakTheHeadIsNeverSent) {
  // Overwrites the token stored by the constructor. In the Authorization header the line break
  // would end the line, and the rest would be read as another header.
  store_secret(kb::secrets::kDeviceToken, "tok-evil\r\nX-Injected: yes");
  kb_test::CapturedLog log;
  start();
  ASSERT_TRUE(kb_test::eventually([&] { return log.contains("the stored device token cannot be used", "warning"); }));
  // A request the core would still make goes out only after a wake-up: ask for one.
  auto r = broadcaster_->go_on_air().wait();
  // The call has to fail on the device, as it would need the same token to identify itself to the
  // backend.
  EXPECT_FALSE(r);
  for (const auto& q : fake_.requests()) {
    EXPECT_FALSE(q.has_header("x-injected")) << q.path;
    EXPECT_EQ(q.header("authorization").value_or("").find("tok-evil"), std::string::npos) << q.path;
  }
  // The heartbeat loop must hold back too, not just the request made on demand.
  EXPECT_TRUE(fake_.requests_to("heartbeat/").empty());
  // The warning says that the token is unusable without quoting any of it.
  EXPECT_EQ(log.all_text().find("tok-evil"), std::string::npos);
}

}  // namespace
}  // namespace kb_core_test
