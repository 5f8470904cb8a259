// The road from the window to the cloud dashboard without a display: the
// dispatcher on the test's main loop, the fake core in stand-alone mode, the
// real cloud link with the desktop keychain (the Secret Service fixture) and
// the fake cloud over TLS, trusted through the extra CA file.

#include "ipc_harness.hpp"

#include "commands/cloud.hpp"
#include "commands/cloud_testing.hpp"

#include "secrets/token_store.hpp"

#include "support/dbus_session.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_broadcaster.hpp"
#include "support/test_ca.hpp"
#include "support/test_support.hpp"
#include "util/thread.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ipc_test {
namespace {

namespace cloud = kestrun_broadcaster_cloud;
namespace cc = app::commands;
using namespace std::chrono_literals;
// How long the link or the fake may take before the test gives up: only a
// failed test waits that long, and a busy machine is slow.
constexpr auto kPatience = std::chrono::seconds(180);
using kb_test::FakeBackend;

constexpr const char* kE2eToken = "tok-e2e-5ecret-1";
constexpr const char* kE2eToken2 = "tok-e2e-5ecret-2";
constexpr const char* kE2eDeviceCode = "dc-e2e-5ecret";

kb_test::ScriptedReply e2e_reply(int status, std::string body) { return kb_test::ScriptedReply{status, std::move(body)}; }

std::string link_start_body() {
  return std::string(R"({"device_code":")") + kE2eDeviceCode +
         R"(","user_code":"WXYZ-2345","verification_url":"https://cloud.example/link","expires_in":900,"interval":2})";
}

std::string linked_body(const char* token) {
  return std::string(R"({"device_id":"dev-1","token":")") + token + R"(","account":{"email":"dj@example.org"}})";
}

std::string heartbeat_reply(const std::string& commands) {
  return R"({"commands":[)" + commands + R"(],"next_heartbeat_s":2})";
}

class CloudEndToEnd : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    no_proxy_ = new kb_test::EnvOverride("NO_PROXY", "*");
    ca_ = new kb_test::TestCa("Cloud End To End CA");
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete no_proxy_;
  }

  CloudEndToEnd() {
    kb::api::Snapshot snap;
    snap.mode = kb::api::Mode::Standalone;
    fake_.publish_snapshot(snap);
  }

  ~CloudEndToEnd() override {
    stop_app();
    const std::string all = log_.all_text();
    EXPECT_EQ(all.find(kE2eToken), std::string::npos);
    EXPECT_EQ(all.find(kE2eToken2), std::string::npos);
    EXPECT_EQ(all.find(kE2eDeviceCode), std::string::npos);
  }

  kb::api::CoreOptions options() const {
    kb::api::CoreOptions o;
    o.data_dir = dir_.path();
    o.backend_url = server_.url();
    o.extra_ca = ca_->cert_file();
    o.app_version = "1.0.0";
    o.os_label = "linux";
    o.device_name = "studio";
    return o;
  }

  // The application as it starts: the core runs, then "cloud-start" starts
  // the link.
  Harness& start_app() {
    h_.emplace(options());
    EXPECT_TRUE(h_->shell().core.store(fake_.clone()));
    cc::setup_with_spawn_for_testing(h_->app(), [this](std::string name, std::function<void()> body) {
      auto thread = kb::util::spawn(std::move(name), std::move(body));
      if (!thread) return thread;
      start_thread_ = std::move(thread).value();
      return kb::util::Result<kb::util::JoinHandle, std::string>(kb::util::JoinHandle{});
    });
    EXPECT_TRUE(start_thread_.join_for(kPatience));
    const auto* link = h_->app().state<cc::CloudShell>()->get();
    EXPECT_NE(link, nullptr);
    if (link) watch_.emplace(link->status_receiver());
    return *h_;
  }

  // The application goes, and with it the link: its thread ends.
  void stop_app() {
    h_.reset();
    if (watch_) {
      EXPECT_TRUE(kb_test::eventually([&] { return watch_->is_closed(); }, kPatience));
    }
    watch_.reset();
    // The channel closes before the link thread has destroyed its client: wait
    // for the thread itself, or the process may exit under it (ThreadSanitizer
    // saw the TLS library torn down beneath that client on two loaded cores).
    EXPECT_TRUE(kb::util::wait_given_up(kPatience)) << "a link thread never ended";
  }

  bool event_shows(const std::string& part) {
    for (const auto& e : h_->emitted()) {
      if (e.name == "cloud" && e.payload.find(part) != std::string::npos) return true;
    }
    return false;
  }

  std::vector<kb_test::RecordedRequest> heartbeats() const { return server_.requests_to(FakeBackend::cloud("heartbeat/")); }

  static kb_test::TestCa* ca_;
  static kb_test::EnvOverride* no_proxy_;
  kb_test::CapturedLog log_;
  kb_test::TempDir dir_;
  kb_test::SecretService& keychain_ = kb_test::SecretService::shared();
  kb_test::EnvOverride secrets_mode_{"KESTRUN_BROADCASTER_SECRETS", std::nullopt};
  FakeBackend server_{*ca_};
  kb_test::FakeBroadcaster fake_;
  kb::util::JoinHandle start_thread_;
  std::optional<Harness> h_;
  std::optional<kb::runtime::WatchReceiver<cloud::CloudStatus>> watch_;
};

kb_test::TestCa* CloudEndToEnd::ca_ = nullptr;
kb_test::EnvOverride* CloudEndToEnd::no_proxy_ = nullptr;

TEST_F(CloudEndToEnd, LinkCommandsOfTheDashboardUnlinkAndRevoke) {
  server_.script(FakeBackend::cloud("link/start/"), e2e_reply(200, link_start_body()));
  server_.script(FakeBackend::cloud("link/poll/"), e2e_reply(202, "{}"));
  Harness& h = start_app();
  ASSERT_TRUE(kb_test::eventually([&] { return event_shows(R"("state":"unlinked")"); }));

  // Linking: the code to show, and polls that wait for the user.
  const Got linking = h.invoke("cloud_link_start");
  ASSERT_TRUE(linking.answer.ok) << linking.answer.text;
  EXPECT_NE(linking.answer.text.find(R"("state":"linking","userCode":"WXYZ-2345")"), std::string::npos)
      << linking.answer.text;
  ASSERT_TRUE(kb_test::eventually([&] { return !server_.requests_to(FakeBackend::cloud("link/poll/")).empty(); }, kPatience));
  EXPECT_NE(h.invoke("cloud_status").answer.text.find(R"("state":"linking")"), std::string::npos);

  // The user approves; the first heartbeat carries a dashboard go-on-air.
  server_.script(FakeBackend::cloud("heartbeat/"), e2e_reply(200, heartbeat_reply(R"({"id":"cmd-1","type":"go_on_air"})")));
  server_.script(FakeBackend::cloud("link/poll/"), e2e_reply(200, linked_body(kE2eToken)));
  ASSERT_TRUE(kb_test::eventually([&] { return event_shows(R"("state":"linked")"); }, kPatience));
  EXPECT_TRUE(event_shows(R"("email":"dj@example.org")"));
  ASSERT_TRUE(kb_test::eventually([&] { return !heartbeats().empty(); }, kPatience));
  EXPECT_EQ(heartbeats()[0].header("authorization"), std::string("Bearer ") + kE2eToken);
  ASSERT_TRUE(kb_test::eventually([&] { return fake_.calls_of("go_on_air").size() == 1; }, kPatience));

  // The next heartbeat, 2 s later, reports the command done.
  ASSERT_TRUE(kb_test::eventually([&] { return heartbeats().size() >= 2; }, kPatience));
  EXPECT_NE(heartbeats()[1].body.find("cmd-1"), std::string::npos) << heartbeats()[1].body;

  // A dashboard stop (the cloud still lists the first command): the core's
  // local stop, once, on the link's thread; nothing runs twice.
  server_.script(FakeBackend::cloud("heartbeat/"),
                 e2e_reply(200, heartbeat_reply(R"({"id":"cmd-1","type":"go_on_air"},{"id":"cmd-2","type":"stop"})")));
  ASSERT_TRUE(kb_test::eventually([&] { return fake_.calls_of("local_stop").size() == 1; }, kPatience));
  EXPECT_EQ(fake_.calls_of("local_stop")[0].thread_name, "cloud-link");
  EXPECT_EQ(fake_.calls_of("go_on_air").size(), 1u);

  // Restarted on the same data: linked at once, and the cloud still listing
  // both commands runs neither again.
  stop_app();
  const std::size_t before = heartbeats().size();
  Harness& again = start_app();
  EXPECT_NE(again.invoke("cloud_status").answer.text.find(R"("state":"linked")"), std::string::npos);
  ASSERT_TRUE(kb_test::eventually([&] { return heartbeats().size() >= before + 2; }, kPatience));
  EXPECT_EQ(fake_.calls_of("go_on_air").size(), 1u);
  EXPECT_EQ(fake_.calls_of("local_stop").size(), 1u);

  // Unlinked: the token goes to "unlink/" and then from the file and the
  // keychain.
  server_.script(FakeBackend::cloud("unlink/"), e2e_reply(200, "{}"));
  const Got unlinked = again.invoke("cloud_unlink");
  ASSERT_TRUE(unlinked.answer.ok) << unlinked.answer.text;
  EXPECT_NE(unlinked.answer.text.find(R"("state":"unlinked")"), std::string::npos) << unlinked.answer.text;
  const auto unlinks = server_.requests_to(FakeBackend::cloud("unlink/"));
  ASSERT_EQ(unlinks.size(), 1u);
  EXPECT_EQ(unlinks[0].header("authorization"), std::string("Bearer ") + kE2eToken);
  const auto secrets_file = dir_ / "cloud-secrets.json";
  if (std::filesystem::exists(secrets_file)) {
    EXPECT_EQ(kb_test::read_file(secrets_file).find(kE2eToken), std::string::npos);
  }
  const auto store = cloud::secrets::TokenStore::open(dir_.path(), false);
  EXPECT_EQ(keychain_.lookup("kestrun-broadcaster", store.account()), std::nullopt);

  // A new link whose heartbeat the cloud refuses: revoked.
  server_.script(FakeBackend::cloud("link/poll/"), e2e_reply(200, linked_body(kE2eToken2)));
  server_.script(FakeBackend::cloud("heartbeat/"), e2e_reply(401, R"({"code":"unauthorized"})"));
  ASSERT_TRUE(again.invoke("cloud_link_start").answer.ok);
  ASSERT_TRUE(kb_test::eventually([&] { return event_shows(R"("state":"revoked")"); }, kPatience));
  EXPECT_NE(again.invoke("cloud_status").answer.text.find(R"("state":"revoked")"), std::string::npos);
}

}  // namespace
}  // namespace ipc_test
