// A handover of the air between two core-runner processes, each with a data
// directory of its own, driven by the fake radio.

#include "support/core_fixture.hpp"
#include "persist/state.hpp"
#include "secrets/secret_store.hpp"
#include "support/standalone_support.hpp"
#include "support/child_process.hpp"
#include "support/fake_backend.hpp"
#include "support/icecast_server.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <string>

namespace kb_core_test {
namespace {

namespace backend = kb::backend;
using namespace std::chrono_literals;

// The Icecast server and the configuration's source credentials both take this value. If the two
// differed, no runner could log in and the wait for the first source would run out.
constexpr const char* kHandoverPassword = "src-pass-77c1";

// One core-runner process with its own identity on disk. The constructor only prepares files; the
// process exists from start() on. Members are destroyed in reverse order, so child_, declared
// last, goes before the two directories the process works in.
class Runner {
public:
  Runner(const kb_test::FakeBackend& fake, const std::string& device_id, const std::string& token)
      : env_(kb_test::environment_with({{"KESTRUN_BACKEND_URL", fake.url()},
                                        {"KESTRUN_BROADCASTER_SECRETS", "file"},
                                        {"KESTRUN_BROADCASTER_NO_INHIBIT", "1"},
                                        {"KESTRUN_BROADCASTER_DEV_INPUTS", "1"}})) {
    // The runner shares no memory with the test, so its identity travels by disk: mode, device id
    // and backend address in state.json, the token in the secret store of the same directory. Both
    // must be written before start().
    kb::persist::PersistedState s = quiet_state();
    s.mode = kb::api::Mode::Kestrun;
    s.device_id = device_id;
    s.backend_url = fake.url();
    auto bytes = s.to_bytes();
    if (!bytes) throw std::runtime_error("state");
    kb_test::write_file(dir_ / "state.json", *bytes);
    auto store = kb::secrets::SecretStore::open(dir_.path());
    if (!store.set(kb::secrets::kDeviceToken, token)) throw std::runtime_error("secret");
  }

  void start() {
    child_.emplace(std::vector<std::string>{KB_CORE_RUNNER, "--data-dir", dir_.path().string()},
                   kb_test::ChildProcess::Options{env_, logs_ / "runner.log", false, std::nullopt});
  }
  // Gives an empty string until the log file exists, so a failure message can be built at any
  // moment, even before start().
  std::string log() const {
    return std::filesystem::exists(logs_ / "runner.log") ? kb_test::read_file(logs_ / "runner.log") : "";
  }
  std::string state() const { return kb_test::read_file(dir_ / "state.json"); }

private:
  std::vector<std::string> env_;
  kb_test::TempDir dir_;
  kb_test::TempDir logs_;
  std::optional<kb_test::ChildProcess> child_;
};

TEST(Handover, TheAirMovesFromOneRunnerToAnother) {
  kb_test::IcecastServer icecast(kb_test::IcecastServer::Options{kHandoverPassword, 4});
  kb_test::FakeBackend fake;
  backend::DeviceConfig c;
  c.radio = {"kestrun-fm", "Kestrun FM"};
  c.source = {"source", kHandoverPassword};
  c.channel = kb::api::ChannelRef{"main", "Main"};
  c.channels = {*c.channel};
  c.streams = {backend::StreamWire{1, "main", "/main.mp3", 128, "mp3", true}};
  c.targets = {kb::api::TargetInfo{"local", "127.0.0.1", icecast.plain_port(), false}};
  fake.set_radio(kb_test::FakeRadio{c, 1.0});
  fake.add_device("tok-a-19", "dev-a");
  fake.add_device("tok-b-27", "dev-b");
  // The wish for A to be on air is set before either runner starts, so A takes the air without a
  // request of its own. B has no such wish and waits in standby.
  fake.set_desired("dev-a", backend::Desired{kb::api::Role::OnAir, 0.0f, std::nullopt});

  Runner a(fake, "dev-a", "tok-a-19");
  Runner b(fake, "dev-b", "tok-b-27");
  a.start();
  ASSERT_TRUE(kb_test::eventually([&] { return standalone_test::listed_sources(icecast).size() == 1; }, 180s))
      << a.log();
  // Kept to tell B's source from A's. One source is listed before and after the handover, so the
  // count alone would not show that the mount changed hands.
  const auto a_sources = standalone_test::listed_sources(icecast);
  b.start();
  // Waiting for B's first heartbeat keeps its start-up out of the time measured from released_at
  // further down.
  ASSERT_TRUE(kb_test::eventually([&] { return fake.device("dev-b")->last_heartbeat.has_value(); }, 180s)) << b.log();

  // B asks for the air as its window would.
  httplib::Client client(fake.url());
  auto res = client.Post("/api/v3/broadcaster/go-on-air/", {{"Authorization", "Bearer tok-b-27"}}, "{}",
                         "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  ASSERT_TRUE(fake.open_transition());

  // A stops by its standby revision and acknowledges the release.
  ASSERT_TRUE(kb_test::eventually(
      [&] {
        // A transition that is already gone counts as released too: B may have finished the
        // handover between two polls, and then there is no open one left to read.
        auto t = fake.open_transition();
        return !t || t->state != kb::api::TransitionState::Requested;
      },
      180s))
      << a.log();
  const auto released_at = std::chrono::steady_clock::now();
  EXPECT_NE(a.state().find("\"role\": \"standby\""), std::string::npos);
  // Both runners post to the same path, so A's heartbeats are picked out by their bearer token. A
  // release acknowledged under any role but standby would invite B onto a mount that A may still
  // hold.
  for (const auto& req : fake.requests_to("heartbeat/")) {
    if (req.header("authorization") != std::string("Bearer tok-a-19")) continue;
    auto sent = kb::json::from_text<backend::HeartbeatRequest>(req.body);
    ASSERT_TRUE(sent);
    if (sent->transition_ack && sent->transition_ack->state == backend::AckState::Released) {
      EXPECT_EQ(sent->role, kb::api::Role::Standby) << "released only once standby";
    }
  }

  // B takes the air and acknowledges it; the mount is B's and carries the tone.
  ASSERT_TRUE(kb_test::eventually([&] { return fake.on_air_device() == std::optional<std::string>("dev-b"); }, 180s))
      << b.log();
  EXPECT_FALSE(fake.open_transition());
  ASSERT_TRUE(kb_test::eventually(
      [&] {
        const auto now = standalone_test::listed_sources(icecast);
        // Both halves are needed: one source could still be A's, and a list that differs from A's
        // could be the empty one between the two.
        return now.size() == 1 && now != a_sources;
      },
      180s));
  // B asks every second; the bound leaves a busy machine room while a take
  // that waited for a slow timer of its own would still show.
  EXPECT_LT(std::chrono::steady_clock::now() - released_at, 30s);
  EXPECT_GT(standalone_test::decoded_level(icecast, "/main.mp3", 40), 0.01);
  EXPECT_NE(b.state().find("\"role\": \"on_air\""), std::string::npos);
  // The roles have to change through the backend's revisions alone, so neither log may mention a
  // local stop.
  EXPECT_EQ(a.log().find("local stop"), std::string::npos);
  EXPECT_EQ(b.log().find("local stop"), std::string::npos);
}

}  // namespace
}  // namespace kb_core_test
