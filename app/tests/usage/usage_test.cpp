// The usage statistics: masking, event bodies, the consent file and the
// posts, against a recording loopback statistics service.
#include "headless_support/services_app.hpp"
#include "shell/shell.hpp"
#include "usage/usage.hpp"
#include "usage/usage_testing.hpp"

#include "support/fake_backend.hpp"
#include "support/fake_broadcaster.hpp"
#include "support/test_support.hpp"
#include "util/atomic_write.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace {

namespace app = kestrun_broadcaster_app;
namespace usage = kestrun_broadcaster_app::usage;
namespace api = kestrun_broadcaster_core::api;
using namespace std::chrono_literals;

// Drives the usage statistics from snapshot to posted body and checks what a loopback server
// records. The table tests call the host masking, the consent reader and the environment switch
// directly. The fixture tests load a usage record from a temporary directory, feed it snapshots
// through observe(), daily() or the commands, and then count and read the posts that arrive at
// this path. Posting runs apart from the calling thread, so a test waits for a count to settle
// before it reads a body or moves on to the next snapshot.
const std::string kSendPath = "/api/send";

// The id is what ties a profile to a sink: connected_sink() takes the same string as its
// profile_id. The bitrate here is 128 while a sink carries 96, so the two sources stay
// distinguishable in a body.
api::ServerProfile usage_profile(std::string id, api::ServerKind kind, std::string host, std::uint16_t port,
                                 std::string mount = "/live") {
  api::ServerProfile p;
  p.id = std::move(id);
  p.kind = kind;
  p.host = std::move(host);
  p.port = port;
  p.mount = std::move(mount);
  p.format = "mp3";
  p.bitrate = 128;
  return p;
}

// Starts out as Connected, the state that counts for stream_connected. Pass nullopt as profile_id
// for a sink that belongs to no saved profile, as the Kestrun tests do.
api::SinkStatus connected_sink(std::int64_t stream_id, std::string mount, std::optional<std::string> profile_id) {
  api::SinkStatus s;
  s.stream_id = stream_id;
  s.mount = std::move(mount);
  s.bitrate = 96;
  s.state = api::SinkState::Connected;
  s.profile_id = std::move(profile_id);
  return s;
}

api::Snapshot standalone_snapshot() {
  api::Snapshot s;
  s.mode = api::Mode::Standalone;
  return s;
}

TEST(UsageHost, AnonymiseTable) {
  struct Case {
    const char* host;
    const char* reported;
  };
  for (const Case& c : {
           Case{"https://User@Radio.Example.COM.:8443/path?q=1", "radio.example.com"},
           Case{"  stream.example.org  ", "stream.example.org"},
           Case{"[::1]:8000", "private"},
           Case{"10.1.2.3", "private"},
           Case{"100.64.0.1", "private"},
           Case{"100.127.255.255", "private"},
           Case{"100.128.0.1", "100.128.0.1"},
           Case{"169.254.10.10", "private"},
           Case{"172.16.0.1", "private"},
           Case{"172.32.0.1", "172.32.0.1"},
           Case{"192.168.1.1:8000", "private"},
           Case{"::ffff:192.168.1.20", "private"},
           Case{"[::FFFF:8.8.8.8]", "::ffff:8.8.8.8"},
           Case{"[2001:DB8:0:0:0:0:0:1]:8000", "2001:db8::1"},
           Case{"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
           Case{"fe80::1", "private"},
           Case{"fd12::1", "private"},
           Case{"radiobox", "private"},
           Case{"studio.lan", "private"},
           Case{"nas.home.arpa", "private"},
           Case{"box.tail1234.ts.net", "private"},
           Case{"localhost", "private"},
           Case{"a.localhost", "private"},
           Case{"printer.local", "private"},
           Case{"", "private"},
           Case{"   ", "private"},
           Case{"8.8.8.8", "8.8.8.8"},
           Case{"08.8.8.8", "08.8.8.8"},
           Case{"0.0.0.0", "private"},
           Case{"255.255.255.255", "private"},
           Case{"::", "private"},
       }) {
    EXPECT_EQ(usage::anonymise_host(c.host), c.reported) << '"' << c.host << '"';
  }
  // The name is 312 characters long, so the cut at 253 falls inside the run of 300 letters and the
  // expected result is 253 times "a".
  const std::string long_name = std::string(300, 'a') + ".example.com";
  EXPECT_EQ(usage::anonymise_host(long_name), long_name.substr(0, 253));
}

TEST(UsageHost, PrivateAddressTable) {
  struct Case {
    const char* address;
    bool is_private;
  };
  for (const Case& c : {Case{"127.0.0.1", true}, Case{"127.255.0.1", true}, Case{"9.255.255.255", false},
                        Case{"11.0.0.0", false}, Case{"172.15.255.255", false}, Case{"172.31.255.255", true},
                        Case{"192.169.0.1", false}, Case{"100.63.255.255", false}, Case{"224.0.0.1", false},
                        Case{"192.0.2.1", false}, Case{"::1", true}, Case{"::2", false}, Case{"febf::1", true},
                        Case{"fec0::1", false}, Case{"fc00::1", true}, Case{"fe00::1", false},
                        Case{"::ffff:10.0.0.1", true}, Case{"::ffff:1.1.1.1", false}, Case{"::10.0.0.1", false},
                        Case{"ff02::1", false}, Case{"fe80::1%eth0", false}, Case{"not an address", false}}) {
    EXPECT_EQ(usage::is_private_ip(c.address), c.is_private) << c.address;
  }
}

// A readable file without an answer differs from an unreadable one: {} and null members give a
// valid record with nothing set, while empty text gives no record. Unknown keys are skipped, but a
// repeated consent key, trailing text, a consent given as a string, or a negative or fractional
// time rejects the whole file. The array form is read by position, consent first, and needs both
// elements.
TEST(UsageConsentFile, ReaderTable) {
  struct Case {
    const char* text;
    bool valid;
    usage::Stored stored;
  };
  for (const Case& c : {
           Case{R"({"consent":true,"decidedAt":12,"other":"x"})", true, {true, 12}},
           Case{R"({"consent":false})", true, {false, std::nullopt}},
           Case{R"({})", true, {}},
           Case{R"({"consent":null,"decidedAt":null})", true, {}},
           Case{R"([true, 5])", true, {true, 5}},
           Case{R"([true])", false, {}},
           Case{R"({"consent":"true"})", false, {}},
           Case{R"({"consent":true,"consent":true})", false, {}},
           Case{R"({"consent":true} x)", false, {}},
           Case{R"({"consent":true,"decidedAt":-1})", false, {}},
           Case{R"({"consent":true,"decidedAt":1.5})", false, {}},
           Case{"", false, {}},
       }) {
    auto got = usage::read_stored(c.text);
    EXPECT_EQ(got.has_value(), c.valid) << c.text;
    // Looks at the value only when there is one, so a row that fails the check above is reported
    // without reading a failed result.
    if (got && c.valid) {
      EXPECT_EQ(got.value(), c.stored) << c.text;
    }
  }
}

// Blanks, tabs and newlines around the word are trimmed, but not inside it, and case matters:
// "OFF" and "False" leave the statistics on, as does an empty value.
TEST(UsageConsentFile, EnvironmentTable) {
  for (const char* off : {"false", "off", "0", " off ", "\tfalse\n"}) EXPECT_TRUE(usage::disables_statistics(off)) << off;
  for (const char* on : {"OFF", "", "no", "False", "1", "of f"}) EXPECT_FALSE(usage::disables_statistics(on)) << on;
}

// An application with its shell, the usage record loaded from a data
// directory, and the service on loopback.
class UsageService : public ::testing::Test {
protected:
  // The override needs the server's address, so service_ has to be declared before url_override_;
  // members are initialised in declaration order. The path is scripted to answer 200 before a test
  // can post. The shell starts without a core, and tests that need one store a fake in it.
  UsageService() : url_override_(service_.url() + kSendPath) {
    service_.script(kSendPath, {200, "{}"});
    recording_.app().manage(std::make_shared<app::shell::Shell>(api::CoreOptions{}));
  }

  // The file has to be written before Usage::load(), which reads it. With nullopt no file exists
  // and the consent stays undecided, which is not the same as false. Managing the record is what
  // lets the commands, which receive just the application, find it.
  std::shared_ptr<usage::Usage> load(std::optional<bool> consent = true) {
    if (consent) kb_test::write_file(dir_ / "usage.json", usage::stored_text(*consent, 1));
    auto loaded = usage::Usage::load(dir_.path(), recording_.app().runtime());
    recording_.app().manage(loaded);
    return loaded;
  }

  // Requests to other paths are left out, so the indexes and counts used by the tests refer to
  // usage posts alone, in the order in which the server recorded them.
  std::vector<kb_test::RecordedRequest> posts() const {
    std::vector<kb_test::RecordedRequest> out;
    for (auto& r : service_.requests()) {
      if (r.path == kSendPath) out.push_back(std::move(r));
    }
    return out;
  }
  // Takes the text between the opening "name":" (8 characters) and the next quote. With that key
  // at 20, the value starts at 28; for app_start the closing quote is at 37, and 37 - 20 - 8 gives
  // its 9 characters. The result is sorted because posts started together may arrive in either
  // order.
  std::vector<std::string> posted_names() const {
    std::vector<std::string> names;
    for (const auto& p : posts()) {
      const auto at = p.body.find(R"("name":")");
      names.push_back(p.body.substr(at + 8, p.body.find('"', at + 8) - at - 8));
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // Waits for `count` posts, then a little longer to see that no more come.
  bool settles_at(std::size_t count) const {
    if (!kb_test::eventually([&] { return posts().size() >= count; }, 30s)) return false;
    // Nothing may happen in this time: a post more would arrive by then. That
    // posts do arrive is what each test waits for first.
    std::this_thread::sleep_for(150ms);  // nothing may happen (see above)
    return posts().size() == count;
  }

  // Declaration order matters here. Destruction runs in reverse, so the application in recording_
  // goes first, while the log capture, the directory, the address override and the server are
  // still alive.
  kb_test::FakeBackend service_;
  usage::ScopedServiceUrlForTesting url_override_;
  kb_test::TempDir dir_;
  kb_test::CapturedLog log_;
  kb_services_test::RecordingApp recording_;
};

// Each step adds a known number of posts to the running total: app_start and the first endpoint
// make 2, then each further snapshot adds one. Waiting for the total after each step fixes the
// index of the new post, so posts()[2] is certain to be the Shoutcast one.
TEST_F(UsageService, GoldenBodies) {
  auto u = load();
  api::Snapshot icecast = standalone_snapshot();
  auto ice = usage_profile("p1", api::ServerKind::Icecast, "Stream.Example.com", 8443, "  /live?x=1 ");
  ice.tls = true;
  icecast.profiles = {ice};
  icecast.sinks = {connected_sink(0, "/live", "p1")};
  u->observe(icecast);
  ASSERT_TRUE(settles_at(2));
  auto bodies = posts();
  EXPECT_EQ(bodies[0].header("user-agent"),
            "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/150.0.0.0 "
            "Safari/537.36 KestrunBroadcaster/0.4.0");
  EXPECT_EQ(bodies[0].method, "POST");
  EXPECT_EQ(bodies[0].header("content-type"), "application/json");
  const auto is_start = [](const kb_test::RecordedRequest& r) {
    return r.body.find(R"("name":"app_start")") != std::string::npos;
  };
  // The first two posts may arrive in either order. Putting app_start first keeps each body paired
  // with its own golden file.
  if (!is_start(bodies[0])) std::swap(bodies[0], bodies[1]);
  EXPECT_GOLDEN("usage_app_start.json", bodies[0].body);
  EXPECT_GOLDEN("usage_stream_connected_icecast.json", bodies[1].body);

  api::Snapshot sc2 = standalone_snapshot();
  sc2.profiles = {usage_profile("p2", api::ServerKind::Shoutcast2, "radio.kestrun.fm", 8000)};
  sc2.sinks = {connected_sink(0, "", "p2")};
  u->observe(sc2);
  ASSERT_TRUE(settles_at(3));
  EXPECT_GOLDEN("usage_stream_connected_shoutcast2.json", posts()[2].body);

  // In Kestrun mode the snapshot has a radio instead of profiles, and its sink has no profile_id,
  // so the event has to be built without a profile lookup.
  api::Snapshot kestrun;
  kestrun.mode = api::Mode::Kestrun;
  kestrun.radio = api::RadioRef{"wave", "Wave FM"};
  kestrun.sinks = {connected_sink(7, "/wave.mp3", std::nullopt)};
  u->observe(kestrun);
  ASSERT_TRUE(settles_at(4));
  EXPECT_GOLDEN("usage_stream_connected_kestrun.json", posts()[3].body);

  // Calls daily() directly, without the timer, so exactly one report is added.
  api::Snapshot daily = standalone_snapshot();
  daily.sending = true;
  u->daily(daily);
  ASSERT_TRUE(settles_at(5));
  EXPECT_GOLDEN("usage_daily_active.json", posts()[4].body);
}

// Three sinks are connected but just two can be reported, because the third names a profile that
// is not in the list. Together with app_start that makes the 3 posts expected below.
TEST_F(UsageService, ObserveSendsEachEventOnce) {
  auto u = load(std::nullopt);
  api::Snapshot s = standalone_snapshot();
  s.profiles = {usage_profile("a", api::ServerKind::Icecast, "one.example.com", 8000),
                usage_profile("b", api::ServerKind::Shoutcast1, "10.0.0.5", 8000)};
  s.sinks = {connected_sink(0, "", "a"), connected_sink(0, "", "b"), connected_sink(0, "", "missing")};
  // Sends nothing and must not mark anything as sent either: the same snapshot has to produce all
  // three posts once consent is there.
  u->observe(s);  // no consent yet
  ASSERT_TRUE(u->record(true));
  // The sinks are connected and consent is given, yet the endpoints wait along with app_start.
  api::Snapshot unset;
  unset.sinks = s.sinks;
  unset.profiles = s.profiles;
  u->observe(unset);  // no mode, not logged in: app_start waits
  EXPECT_TRUE(settles_at(0));

  // Two threads report the same snapshot at once, so checking whether an event was sent and
  // marking it must act as one step; otherwise an event could be posted twice. The thread refers
  // to s itself, so it is joined before s is changed further down.
  std::thread other([&] { u->observe(s); });
  u->observe(s);
  other.join();
  ASSERT_TRUE(settles_at(3));
  EXPECT_EQ(posted_names(), (std::vector<std::string>{"app_start", "stream_connected", "stream_connected"}));

  // Reconnecting or observing again: nothing new; a new port is a new endpoint.
  api::Snapshot again = s;
  again.sinks[0].state = api::SinkState::Connecting;
  u->observe(again);
  u->observe(s);
  // The port is part of what identifies an endpoint: 8001 in place of 8000 makes one new
  // stream_connected, taking the total from 3 to 4. The unchanged second sink adds nothing.
  s.profiles[0].port = 8001;
  u->observe(s);
  ASSERT_TRUE(settles_at(4));

  // Withdrawn: nothing, however much changes.
  ASSERT_TRUE(u->record(false));
  // Port 8002 would count as a new endpoint under consent, so a total that stays at 4 shows that
  // the withdrawal holds it back.
  s.profiles[0].port = 8002;
  u->observe(s);
  EXPECT_TRUE(settles_at(4));
}

TEST_F(UsageService, LoggedInWithoutModeCountsAsKestrun) {
  auto u = load();
  api::Snapshot s;
  s.logged_in = true;
  // Two of the sinks share stream 3 and mount /a, so they collapse into one endpoint within a
  // single snapshot; /b is the second, as the mount alone tells them apart.
  s.sinks = {connected_sink(3, "/a", std::nullopt), connected_sink(3, "/a", std::nullopt),
             connected_sink(3, "/b", std::nullopt)};
  u->observe(s);
  ASSERT_TRUE(settles_at(3));  // app_start and two endpoints
  for (const auto& p : posts()) EXPECT_NE(p.body.find(R"("url":"/kestrun")"), std::string::npos) << p.body;
}

// A refusal is final for that event: the total stays at one post, so there is no second try. The
// log line is awaited first because the answer is handled after the server has recorded the
// request.
TEST_F(UsageService, AnUnsuccessfulAnswerIsLoggedOnce) {
  service_.script(kSendPath, {500, "no"});
  auto u = load();
  u->observe(standalone_snapshot());
  ASSERT_TRUE(kb_test::eventually([&] { return log_.contains("usage stats: app_start answered 500 Internal Server Error", "info"); }));
  EXPECT_TRUE(settles_at(1));
  int answered = 0;
  for (const auto& line : log_.lines()) answered += line.message.find(" answered ") != std::string::npos ? 1 : 0;
  EXPECT_EQ(answered, 1);
}

TEST_F(UsageService, ASilentServiceIsGivenUpAfterTenSeconds) {
  service_.hold(kSendPath);
  auto u = load();
  // Taken before observe(), so the measured time includes the client's whole wait and cannot come
  // out shorter than its limit.
  const auto started = std::chrono::steady_clock::now();
  u->observe(standalone_snapshot());
  // The held reply never comes before the release below: only the client's
  // own limit ends the wait, so the wait for the log line can be long.
  ASSERT_TRUE(kb_test::eventually([&] { return log_.contains("usage stats: app_start not sent: ", "info"); }, 60s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(log_.contains("Timeout"));
  // Lets the held reply go once the client has given up. The single recorded post shows that a
  // timeout leads to no second try.
  service_.release(kSendPath);
  EXPECT_EQ(posts().size(), 1u);
}

// The variable has to be set before load(), as the record is already unavailable when that
// returns. The stored consent is still read and reported as true; it just has no effect, because
// sending() needs both the consent and an available client.
TEST_F(UsageService, EnvironmentOffMeansNoClient) {
  kb_test::EnvOverride off("KESTRUN_BROADCASTER_USAGE_STATS", " off ");
  auto u = load();
  EXPECT_FALSE(u->available());
  EXPECT_FALSE(u->sending());
  EXPECT_EQ(usage::usage_stats_status(recording_.app()).value(), R"({"available":false,"consent":true})");
  u->observe(standalone_snapshot());
  EXPECT_TRUE(settles_at(0));
  EXPECT_TRUE(log_.contains("usage stats: available=false consent=Some(true)", "info"));
}

// The gate has several parts, opened one after another: a stored core, a mode or a log-in, and
// consent. Each closed spell lasts 300 ms, long enough for several rounds of the 50 ms loop.
TEST_F(UsageService, DailyReportOnlyWhileTheCoreRunsAndSends) {
  auto u = load();
  usage::spawn_daily(recording_.app(), 50ms);
  // In each of these spells nothing may be posted: the daily loop comes round
  // every 50 ms and finds the gate shut. That it does post once the gate
  // opens is the proof at the end.
  std::this_thread::sleep_for(300ms);  // nothing may happen: the core is still starting
  EXPECT_TRUE(settles_at(0));

  auto core = std::make_unique<kb_test::FakeBroadcaster>();
  // The shell takes over the core below, so this plain pointer is kept to publish later snapshots.
  // It is valid while the shell holds the core.
  auto* fake = core.get();
  api::Snapshot unset;
  unset.sending = true;  // no mode, not logged in
  // Published before the core is stored, so the loop never finds this core with a different
  // snapshot.
  fake->publish_snapshot(unset);
  auto shell = recording_.app().state<app::shell::Shell>();
  ASSERT_TRUE(shell->core.store(std::move(core)));
  std::this_thread::sleep_for(300ms);  // nothing may happen: neither a mode nor a log-in
  EXPECT_TRUE(settles_at(0));

  // Consent goes before the core is on air: the other way round, the loop
  // could come round in between and rightly post.
  ASSERT_TRUE(u->record(false));  // withdrawn: the gate is shut
  api::Snapshot on = standalone_snapshot();
  // The role is set but sending is left at its default, which is why the bodies below carry on_air
  // true and sending false.
  on.role = api::Role::OnAir;
  fake->publish_snapshot(on);
  std::this_thread::sleep_for(300ms);  // nothing may happen: no consent
  EXPECT_TRUE(settles_at(0));

  ASSERT_TRUE(u->record(true));
  // Waits for two posts because the daily report repeats with each round, unlike app_start, which
  // is sent once.
  ASSERT_TRUE(kb_test::eventually([&] { return posts().size() >= 2; }));
  // All posts being daily_active also shows that record() by itself reports neither the start nor
  // an endpoint; that takes an observe() or the set_usage_stats command.
  for (const auto& p : posts()) {
    EXPECT_NE(p.body.find(R"("name":"daily_active")"), std::string::npos);
    EXPECT_NE(p.body.find(R"("on_air":true)"), std::string::npos);
    EXPECT_NE(p.body.find(R"("sending":false)"), std::string::npos);
  }
}

// Follows an answer from the command to the file and back. Before it the consent is null, not
// false, so an open question stays distinguishable from a refusal.
TEST_F(UsageService, ConsentFileAndCommands) {
  auto u = load(std::nullopt);
  EXPECT_EQ(usage::usage_stats_status(recording_.app()).value(), R"({"available":true,"consent":null})");
  const auto before = std::chrono::system_clock::now();
  ASSERT_EQ(usage::set_usage_stats(recording_.app(), true).value(), "null");
  const std::string text = kb_test::read_file(dir_ / "usage.json");
  // Rounded down to whole seconds like the stored time, so the comparison below also holds when
  // both fall within the same second.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  const std::string prefix = "{\n  \"consent\": true,\n  \"decidedAt\": ";
  ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
  ASSERT_EQ(text.back(), '}');
  // std::stoll stops at the first character that is not a digit, here the newline before the
  // closing brace.
  EXPECT_GE(std::stoll(text.substr(prefix.size())), secs);
  EXPECT_EQ(text.substr(text.size() - 2), "\n}");
  EXPECT_EQ(usage::usage_stats_status(recording_.app()).value(), R"({"available":true,"consent":true})");
  EXPECT_TRUE(log_.contains("usage stats: consent set to true", "info"));
  // The file is written under a temporary name first, and nothing of that may remain beside it.
  EXPECT_EQ(kb_test::names_in(dir_.path()), std::vector<std::string>{"usage.json"});

  // A restart reads it back.
  auto again = usage::Usage::load(dir_.path(), recording_.app().runtime());
  EXPECT_EQ(again->consent(), true);
}

// The temporary name can be worked out from the target's path, so something may already lie there.
// A write that followed the link would overwrite the victim file.
TEST_F(UsageService, PlantedLinkAtTheTemporaryNameIsNeitherFollowedNorKept) {
  auto u = load(std::nullopt);
  const auto victim = dir_ / "victim";
  kb_test::write_file(victim, "untouched");
  const auto temp = kestrun_broadcaster_core::util::atomic_temp_path(dir_ / "usage.json");
  std::filesystem::create_symlink(victim, temp);
  ASSERT_TRUE(usage::set_usage_stats(recording_.app(), false));
  EXPECT_EQ(kb_test::read_file(victim), "untouched");
  // symlink_status looks at the link itself; a plain exists() on the path would follow it to the
  // victim, which does exist.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temp)));
  EXPECT_EQ(u->consent(), false);
}

// A parent that is a regular file makes the directory impossible to create, whatever rights the
// test runs with. The command must return the error as JSON and leave the consent in memory as it
// was, so the status is compared before and after.
TEST_F(UsageService, ABlockedDataDirectoryRejectsTheAnswer) {
  kb_test::write_file(dir_ / "blocked", "a file where the directory should be");
  auto u = usage::Usage::load(dir_ / "blocked" / "data", recording_.app().runtime());
  recording_.app().manage(u);
  const auto status = usage::usage_stats_status(recording_.app()).value();
  auto reply = usage::set_usage_stats(recording_.app(), true);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().rfind(R"({"code":"usage_stats_failed","detail":")", 0), 0u) << reply.error();
  EXPECT_NE(reply.error().find("Not a directory"), std::string::npos) << reply.error();
  EXPECT_EQ(usage::usage_stats_status(recording_.app()).value(), status);
}

// The command itself looks at the running core's snapshot. No new snapshot is published after
// consent, so waiting for the next change would leave both posts unsent.
TEST_F(UsageService, ConsentingReportsConnectedOutputsAtOnce) {
  auto u = load(false);
  auto core = std::make_unique<kb_test::FakeBroadcaster>();
  api::Snapshot s = standalone_snapshot();
  s.profiles = {usage_profile("a", api::ServerKind::Icecast, "one.example.com", 8000)};
  s.sinks = {connected_sink(0, "", "a")};
  core->publish_snapshot(s);
  ASSERT_TRUE(recording_.app().state<app::shell::Shell>()->core.store(std::move(core)));
  EXPECT_TRUE(settles_at(0));
  ASSERT_TRUE(usage::set_usage_stats(recording_.app(), true));
  ASSERT_TRUE(settles_at(2));
  EXPECT_EQ(posted_names(), (std::vector<std::string>{"app_start", "stream_connected"}));
}

}  // namespace
