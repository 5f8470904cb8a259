// The connection test of a server profile against a real icecast2 and
// scripted servers on this machine.

#include "core/conntest.hpp"
#include "core/snapshot_testing.hpp"
#include "support/core_fixture.hpp"
#include "support/icecast_server.hpp"
#include "support/loopback.hpp"
#include "support/stream_listener.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kb_core_test {
namespace {

using kb::api::ConnectionTest;
using kb::api::ServerKind;
using kb::api::ServerProfile;

// A profile that passes the checks made before dialling; the tests change one or two fields from
// here. Kind, format and bit rate keep their defaults, and the login test's log line shows that
// the default kind is icecast.
ServerProfile icecast_profile(std::uint16_t port) {
  ServerProfile p;
  p.id = "p1";
  p.name = "Test";
  p.host = "127.0.0.1";
  p.port = port;
  p.mount = "/live";
  return p;
}

// Separates two sorts of failure: an operation that returns an error fails the test here, while a
// login that did not work comes back as an answer with ok false. After an operation error the
// caller gets an empty answer and carries on, so further expectations may fail as a result.
ConnectionTest run(Broadcaster& b, ServerProfile p, std::optional<std::string> password) {
  auto r = b.test_connection(std::move(p), std::move(password)).wait();
  EXPECT_TRUE(r) << (r ? std::string() : r.error().display());
  return r ? std::move(r).value() : ConnectionTest{};
}

class ConnTest : public CoreTest {};

TEST_F(ConnTest, IcecastLoginSucceedsAndLogsTheFields) {
  kb_test::IcecastServer server;
  auto& b = start();
  kb_test::CapturedLog log;
  const auto answer = run(b, icecast_profile(server.plain_port()), "hackme");
  EXPECT_TRUE(answer.ok) << answer.detail.value_or("");
  EXPECT_FALSE(answer.error_code);
  EXPECT_FALSE(answer.detail);
  // The code is empty on success, which leaves "code=" followed directly by a space. The text
  // stops at "elapsed_ms=" because the time differs from run to run.
  EXPECT_TRUE(log.contains("connection test kind=icecast host=127.0.0.1 port=" +
                               std::to_string(server.plain_port()) + " tls=false ok=true code= elapsed_ms=",
                           "info"))
      << log.all_text();
  // The login used this password, so it must not turn up anywhere in the captured text.
  EXPECT_EQ(log.all_text().find("hackme"), std::string::npos);
}

TEST_F(ConnTest, FailuresAreDiagnosedForTheUser) {
  kb_test::IcecastServer server;
  auto& b = start();

  struct Case {
    const char* name;
    ServerProfile profile;
    std::optional<std::string> password;
    std::string code;
    std::string detail_end;
  };
  auto wrong_password = icecast_profile(server.plain_port());
  // Nothing is started on this port, so the connection itself is expected to be refused before any
  // login.
  auto refused = icecast_profile(kb_test::free_port());
  auto dns = icecast_profile(8000);
  // A label over 63 characters is refused before any name server is asked.
  dns.host = std::string(70, 'a') + ".localhost";
  const std::vector<Case> cases = {
      {"wrong password", wrong_password, std::string("not-it"), "wrong_password",
       "(HTTP 401 Authentication Required)"},
      {"refused", refused, std::string("hackme"), "refused", ""},
      {"dns", dns, std::string("hackme"), "dns", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so the line found below cannot be left over from the case
    // before.
    kb_test::CapturedLog log;
    const auto answer = run(b, c.profile, c.password);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error_code.value_or(""), c.code) << answer.detail.value_or("");
    // Stops the test before the dereference below if there is no detail.
    ASSERT_TRUE(answer.detail);
    // Every string ends with the empty string, so for "refused" and "dns" this adds nothing to the
    // check that a detail exists; only the wrong password case pins the wording.
    EXPECT_TRUE(answer.detail->ends_with(c.detail_end)) << *answer.detail;
    EXPECT_TRUE(log.contains("ok=false code=" + c.code + " elapsed_ms=", "info")) << log.all_text();
  }
}

TEST_F(ConnTest, ShoutcastV1LogsInWithoutABanner) {
  kb_test::IcecastServer server;
  auto& b = start();
  auto p = icecast_profile(server.shoutcast_port());
  p.kind = ServerKind::Shoutcast1;
  p.mount = "";  // no slash needed for SHOUTcast
  const auto answer = run(b, p, "hackme");
  EXPECT_TRUE(answer.ok) << answer.error_code.value_or("") << ": " << answer.detail.value_or("");
  // A login that succeeds without a server name leaves the field unset rather than holding an
  // empty string.
  EXPECT_FALSE(answer.server);
}

TEST_F(ConnTest, ABannerComesOnlyFromAServerThatNamesItself) {
  // Builds a handler that waits for the blank line ending the request head, sends the fixed reply
  // and then reads on for at most two seconds. The reply is captured by value because the handler
  // runs after this function has returned.
  auto answering = [](std::string reply) {
    return [reply](int fd, int) {
      kb_test::read_until(fd, "\r\n\r\n");
      kb_test::send_all(fd, reply);
      kb_test::read_to_end(fd, std::chrono::seconds(2));
    };
  };
  kb_test::ScriptedServer named(answering("HTTP/1.1 200 OK\r\nServer: Icecast 2.4.4\r\n\r\n"));
  kb_test::ScriptedServer anonymous(answering("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  auto& b = start();

  const auto with_name = run(b, icecast_profile(named.port()), "pw");
  EXPECT_TRUE(with_name.ok) << with_name.detail.value_or("");
  EXPECT_EQ(with_name.server.value_or("(none)"), "Icecast 2.4.4");

  // A 200 without a Server header still counts as a successful login; just the name is missing.
  const auto without = run(b, icecast_profile(anonymous.port()), "pw");
  EXPECT_TRUE(without.ok) << without.detail.value_or("");
  EXPECT_FALSE(without.server);
}

TEST_F(ConnTest, ProfilesThatCannotBeSentAnswerAtOnceWithoutAConnectionOrALogLine) {
  // Counts connections but sends no reply, which is enough to tell whether the core dialled at
  // all.
  kb_test::ScriptedServer watcher([](int fd, int) { kb_test::read_to_end(fd, std::chrono::seconds(1)); });
  auto& b = start();
  auto ogg = icecast_profile(watcher.port());
  // Spaces and capitals do not hide the format: it is still recognised as something other than
  // MP3.
  ogg.format = " Ogg ";
  auto no_slash = icecast_profile(watcher.port());
  no_slash.mount = "  live";
  struct Case {
    ServerProfile profile;
    std::string code;
    std::string detail;
  };
  const std::vector<Case> cases = {{ogg, "unsupported_format", "only MP3 can be sent"},
                                   {no_slash, "mount_invalid", "an Icecast mount starts with /"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    kb_test::CapturedLog log;
    const auto answer = run(b, c.profile, "pw");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error_code.value_or(""), c.code);
    EXPECT_EQ(answer.detail.value_or(""), c.detail);
    EXPECT_FALSE(answer.server);
    // Exactly zero, as these answers come from checking the profile and not from a timed login.
    EXPECT_EQ(answer.elapsed_ms, 0u);
    EXPECT_FALSE(log.contains("connection test")) << log.all_text();
  }
  // Has to be checked before the SHOUTcast run below, which does connect to the same watcher.
  EXPECT_EQ(watcher.connections(), 0);

  // The same mount is fine for SHOUTcast v1, which is tested for real.
  auto shout = no_slash;
  shout.kind = ServerKind::Shoutcast1;
  // A SHOUTcast v1 source logs in on the port after the one in the profile. With the watcher on
  // 40001 the profile says 40000, and the test dials 40001.
  shout.port = static_cast<std::uint16_t>(watcher.port() - 1);
  (void)run(b, shout, "pw");
  // The watcher never answers, so the result is ignored and a connection is all that is asked for.
  // The lower bound leaves room for more than one attempt.
  EXPECT_GE(watcher.connections(), 1);
}

// A station that once logged in runs its engine at that configuration's
// rate: a bit rate MP3 lacks there would never go on air, so the test says so
// instead of logging in.
TEST_F(ConnTest, ABitRateTheEnginesRateLacksAnswersAtOnceWithoutAConnection) {
  kb_test::ScriptedServer watcher([](int fd, int) { kb_test::read_to_end(fd, std::chrono::seconds(1)); });
  // The kept configuration must be written before start(), so that the core finds the 22050 Hz
  // rate in its state when it comes up.
  auto state = quiet_state();
  kb::backend::DeviceConfig kept;
  kept.audio.sample_rate = 22050;
  state.config = kept;
  write_state(state);
  auto& b = start();
  auto high = icecast_profile(watcher.port());
  // At 22050 Hz MP3 bit rates end at 160 kbit/s, so 192 is refused although it is an ordinary rate
  // at 44100 Hz.
  high.bitrate = 192;
  const auto answer = run(b, high, "pw");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error_code.value_or(""), "unsupported_bitrate");
  EXPECT_EQ(answer.detail.value_or(""), "bit rate 192 kbit/s is not supported at 22050 Hz");
  EXPECT_EQ(answer.elapsed_ms, 0u);
  EXPECT_EQ(watcher.connections(), 0);

  auto low = high;
  // 64 kbit/s exists at 22050 Hz, so the same profile now passes the check and reaches the
  // watcher.
  low.bitrate = 64;
  (void)run(b, low, "pw");
  EXPECT_GE(watcher.connections(), 1);
}

TEST_F(ConnTest, SeveralTestsRunSideBySide) {
  // Each server lets the login through only once every test has connected:
  // tests run one after another would never all get there.
  constexpr int kTests = 3;
  // Shared by the handlers of all the servers, hence atomic. It is declared before the servers and
  // so outlives them.
  std::atomic<int> arrived{0};
  auto gate = [&arrived](int fd, int) {
    kb_test::read_until(fd, "\r\n\r\n");
    ++arrived;
    // If the other tests do not arrive in time this gives up and the server answers 503, so tests
    // run in sequence show up as a failed login and not as a hang.
    const bool together = kb_test::eventually([&arrived] { return arrived.load() >= kTests; });
    kb_test::send_all(fd, together ? "HTTP/1.1 200 OK\r\nServer: Gate/1\r\n\r\n"
                                   : "HTTP/1.1 503 Service Unavailable\r\n\r\n");
    kb_test::read_to_end(fd, std::chrono::seconds(2));
  };
  std::vector<std::unique_ptr<kb_test::ScriptedServer>> servers;
  for (int i = 0; i < kTests; ++i) servers.push_back(std::make_unique<kb_test::ScriptedServer>(gate));
  auto& b = start();
  std::vector<kb::core::CoreCall<ConnectionTest>> calls;
  // All calls are started before the first wait. Waiting inside this loop would leave the first
  // server holding its login for tests that had not begun.
  for (const auto& server : servers) {
    calls.push_back(b.test_connection(icecast_profile(server->port()), std::string("pw")));
  }
  for (auto& call : calls) {
    auto r = call.wait();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r.value().ok) << r.value().detail.value_or("");
    EXPECT_EQ(r.value().server.value_or(""), "Gate/1");
  }
}

TEST_F(ConnTest, TheProfileOnAirIsNotDialledAgainUnlessAnotherPasswordIsTyped) {
  kb_test::IcecastServer server;
  auto& b = start();
  ASSERT_TRUE(b.set_mode(kb::api::Mode::Standalone));
  auto saved = b.save_profile(icecast_profile(server.plain_port()), std::string("hackme"));
  ASSERT_TRUE(saved) << saved.error().display();
  const ServerProfile profile = saved.value();
  auto on_air = b.go_on_air().wait();
  ASSERT_TRUE(on_air) << on_air.error().display();
  // The end of go_on_air() is not taken as proof of a connection, so the snapshot is polled until
  // the first sink reports Connected. The list may still be empty, which is why that is checked
  // before indexing.
  ASSERT_TRUE(kb_test::eventually([&] {
    const auto snap = b.snapshot();
    return !snap.sinks.empty() && snap.sinks[0].state == kb::api::SinkState::Connected;
  })) << server.error_log();

  // The mount is taken by the broadcast: a real login now would be refused.
  for (const auto& password : {std::optional<std::string>(), std::optional<std::string>("hackme")}) {
    // With no password or with the saved one, the answer comes from the state of the broadcast, so
    // no log line may appear.
    kb_test::CapturedLog log;
    const auto answer = run(b, profile, password);
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.detail.value_or(""), "connected now (on air)");
    EXPECT_FALSE(log.contains("connection test")) << log.all_text();
  }
  kb_test::CapturedLog log;
  // A password other than the saved one cannot be judged from the running connection, so this one
  // is tried for real and logged.
  const auto typed = run(b, profile, std::string("another"));
  EXPECT_FALSE(typed.ok);
  EXPECT_TRUE(log.contains("connection test kind=icecast", "info")) << log.all_text();
  // Several tests at once beside the broadcast leave it untouched: the same
  // connection, and the profile list as it was.
  const auto since = b.snapshot().sinks[0].since;
  std::vector<kb::core::CoreCall<ConnectionTest>> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(b.test_connection(profile, std::string("wrong-" + std::to_string(i))));
  for (auto& call : calls) {
    auto r = call.wait();
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value().error_code.value_or(""), "wrong_password");
  }
  EXPECT_EQ(b.snapshot().sinks[0].state, kb::api::SinkState::Connected);
  // The state alone could hide a drop followed by a quick reconnect; an unchanged start time rules
  // that out.
  EXPECT_EQ(b.snapshot().sinks[0].since, since);
  EXPECT_EQ(b.list_profiles().size(), 1u);
  EXPECT_EQ(b.list_profiles()[0], profile);
}

TEST_F(ConnTest, SeveralTestsWhileOnAirLeaveTheListenerAndThePublisherRunning) {
  kb_test::IcecastServer icecast;
  auto& b = start();
  ASSERT_TRUE(b.set_mode(kb::api::Mode::Standalone));
  ASSERT_TRUE(b.save_profile(icecast_profile(icecast.plain_port()), std::string("hackme")));
  ASSERT_TRUE(b.go_on_air().wait());
  ASSERT_TRUE(kb_test::eventually([&] {
    const auto snap = b.snapshot();
    return !snap.sinks.empty() && snap.sinks[0].state == kb::api::SinkState::Connected;
  })) << icecast.error_log();
  const auto since = b.snapshot().sinks[0].since;
  kb_test::StreamListener listener(icecast.plain_port(), "/live");
  // Waits until audio has reached the listener, so that the later comparisons start from a stream
  // that is already flowing.
  ASSERT_TRUE(kb_test::eventually([&] { return listener.bytes() > 0; }));

  // Each server lets the login through only once every test has connected,
  // the publisher has made ten passes since and the listener has heard more
  // of the broadcast: tests that held the core's two workers would leave the
  // publisher no turn, and tests that held the output would silence it.
  constexpr int kTests = 4;
  std::atomic<int> arrived{0};
  auto gate = [&arrived, &listener](int fd, int) {
    kb_test::read_until(fd, "\r\n\r\n");
    ++arrived;
    bool passed = kb_test::eventually([&arrived] { return arrived.load() >= kTests; });
    // Both starting values are read after the wait for all four tests, so the progress measured
    // below happens while every login is held open. If the count stands at 50, the publisher has
    // to reach 60.
    const auto from = kb::core::publisher_passes_for_testing();
    const auto heard = listener.bytes();
    // Once one condition has failed, the && skips the remaining waits and the server goes straight
    // to its 503.
    passed = passed && kb_test::eventually([from] { return kb::core::publisher_passes_for_testing() >= from + 10; },
                                           std::chrono::seconds(10));
    passed = passed && kb_test::eventually([&] { return listener.bytes() > heard; }, std::chrono::seconds(10));
    kb_test::send_all(fd, passed ? "HTTP/1.1 200 OK\r\nServer: Gate/1\r\n\r\n"
                                 : "HTTP/1.1 503 Service Unavailable\r\n\r\n");
    kb_test::read_to_end(fd, std::chrono::seconds(2));
  };
  std::vector<std::unique_ptr<kb_test::ScriptedServer>> servers;
  for (int i = 0; i < kTests; ++i) servers.push_back(std::make_unique<kb_test::ScriptedServer>(gate));
  // Read before the first test is started, so the last check on the listener covers the whole span
  // of the tests.
  const auto heard_before = listener.bytes();
  std::vector<kb::core::CoreCall<ConnectionTest>> calls;
  for (int i = 0; i < kTests; ++i) {
    auto p = icecast_profile(servers[static_cast<std::size_t>(i)]->port());
    // Gives each test its own id, gate-0 to gate-3, in place of the "p1" that was also given to
    // the profile on air.
    p.id = "gate-" + std::to_string(i);
    calls.push_back(b.test_connection(p, std::string("pw")));
  }
  for (auto& call : calls) {
    auto r = call.wait();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r.value().ok) << r.value().detail.value_or("");
  }
  // The broadcast went on as it was, and its listener heard it throughout.
  EXPECT_EQ(b.snapshot().sinks[0].state, kb::api::SinkState::Connected);
  EXPECT_EQ(b.snapshot().sinks[0].since, since);
  EXPECT_TRUE(kb_test::eventually([&] { return listener.bytes() > heard_before; }));
  // More bytes alone would not show that the stream is still open at the end, so this is checked
  // separately.
  EXPECT_FALSE(listener.ended());
}

TEST_F(ConnTest, AFieldTheProfileCheckRefusesIsTheOperationsError) {
  auto& b = start();
  auto p = icecast_profile(8000);
  // A port inside the host field makes the profile itself invalid. The call then fails with an
  // error instead of an answer with ok false, which is why this test does not use run().
  p.host = "host:8000";
  auto r = b.test_connection(p, std::string("pw")).wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidInput);
}

}  // namespace
}  // namespace kb_core_test
