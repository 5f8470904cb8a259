#pragma once
// What the cloud link's tests share: a data directory, the fake cloud server
// (plain HTTP on loopback), the fake core behind the link's `Device`, a fake
// keychain, and a way to run one step of the link engine on a run time of
// the test's own thread while the monotonic clock stands still.

#include "api/snapshot.hpp"
#include "api/status.hpp"
#include "core/broadcaster.hpp"
#include "lib/cloud_link.hpp"
#include "lib/cloud_link_testing.hpp"
#include "lib/device.hpp"
#include "link/runner.hpp"
#include "runtime/runtime.hpp"
#include "secrets/token_store.hpp"
#include "state/link_file.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_broadcaster.hpp"
#include "support/fake_keyring.hpp"
#include "support/test_support.hpp"
#include "util/clock_testing.hpp"
#include "util/json_file.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kb_cloud_link_test {

namespace kb = kestrun_broadcaster_core;
namespace cloud = kestrun_broadcaster_cloud;
namespace link = kestrun_broadcaster_cloud::link;
using cloud::CloudError;
using cloud::CloudStatus;
using cloud::LinkState;
using cloud::Msg;
using kb_test::FakeBackend;
using kb_test::ScriptedReply;
using std::chrono::milliseconds;
using std::chrono::seconds;

inline constexpr const char* kToken = "tok-3f9a21-cloud-secret";
inline constexpr const char* kDeviceCode = "devcode-77e1-secret";

inline ScriptedReply json_reply(int status, std::string body,
                                std::vector<std::pair<std::string, std::string>> headers = {}) {
  ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

inline std::string link_start_body(const std::string& extra = "") {
  return std::string(R"({"device_code":")") + kDeviceCode +
         R"(","user_code":"WXYZ-1234","verification_url":"https://dash.example/link")" + extra + "}";
}

inline std::string heartbeat_body(const std::string& commands, const std::string& extra = "") {
  return R"({"commands":[)" + commands + "]" + extra + "}";
}

inline std::string command(const std::string& id, const std::string& type) {
  return R"({"id":")" + id + R"(","type":")" + type + R"("})";
}

inline kb::api::Snapshot snapshot_in(std::optional<kb::api::Mode> mode,
                                     kb::api::Role role = kb::api::Role::Standby) {
  kb::api::Snapshot s;
  s.mode = mode;
  s.role = role;
  s.device_name = "Studio PC";
  return s;
}

// The device the link sees: the fake core through the real adapter, with a
// look at "cloud.json" at the moment a command reaches the core, and a mode
// it may report from a given snapshot read on.
class SpyDevice final : public cloud::Device {
public:
  SpyDevice(std::shared_ptr<kb::core::BroadcasterApi> core, std::filesystem::path link_file)
      : inner_(std::move(core)), link_file_(std::move(link_file)) {}

  cloud::payload::Json snapshot() override {
    auto value = inner_.snapshot();
    const int n = ++snapshot_reads;
    if (mode_from_read && n >= *mode_from_read && value.is_object()) value["mode"] = mode_then;
    return value;
  }
  cloud::payload::Json levels() override { return inner_.levels(); }
  asio::awaitable<kb::util::Result<void, std::string>> go_on_air() override {
    seen_at_command.push_back(kb_test::read_file(link_file_));
    return inner_.go_on_air();
  }
  void local_stop() override {
    seen_at_command.push_back(kb_test::read_file(link_file_));
    inner_.local_stop();
  }

  std::atomic<int> snapshot_reads{0};
  // From this read on, the snapshot's "mode" is `mode_then`.
  std::optional<int> mode_from_read;
  std::string mode_then = "kestrun";
  // "cloud.json" as each command found it.
  std::vector<std::string> seen_at_command;

private:
  cloud::BroadcasterDevice inner_;
  std::filesystem::path link_file_;
};

class LinkFixture : public ::testing::Test {
protected:
  LinkFixture() {
    core_.publish_snapshot(snapshot_in(kb::api::Mode::Standalone));
    device_ = std::make_shared<SpyDevice>(std::shared_ptr<kb::core::BroadcasterApi>(core_.clone()),
                                          dir_ / "cloud.json");
  }

  cloud::CloudConfig config() const {
    cloud::CloudConfig c;
    c.base_url = backend_.url();
    c.data_dir = dir_.path();
    c.app_version = "1.4.0";
    c.os_label = "Linux";
    c.device_name = "fallback-name";
    return c;
  }

  cloud::secrets::TokenStore token_store() const {
    return cloud::secrets::TokenStore::open_with(dir_.path(), false, keyring_);
  }
  // The token where a restarted link finds it.
  void store_token() const { ASSERT_TRUE(token_store().set(kToken)); }
  void write_link_file(cloud::state::Persisted state, std::vector<std::string> executed = {}) const {
    cloud::state::LinkFile f;
    f.state = state;
    f.device_id = "dev-9";
    f.email = "ann@example.com";
    f.linked_at = "2026-01-02T03:04:05Z";
    f.executed = std::move(executed);
    kb_test::write_file(dir_ / "cloud.json", kb::json::to_text(f));
  }
  std::optional<cloud::state::LinkFile> link_file() const {
    return kb::util::read_json<cloud::state::LinkFile>(dir_ / "cloud.json", cloud::state::kMaxLinkFileBytes);
  }
  void linked_on_disk() const {
    write_link_file(cloud::state::Persisted::Linked);
    store_token();
  }

  link::Runner make_runner(cloud::CloudConfig c) {
    auto r = link::Runner::create_with(device_, std::move(c), keyring_);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return std::move(r).value();
  }
  link::Runner make_runner() { return make_runner(config()); }

  // Runs one step of the engine on a run time of this thread.
  template <typename T>
  T step(asio::awaitable<T> body) {
    auto rt = kb::runtime::Runtime::current_thread("link-test");
    EXPECT_TRUE(rt);
    auto r = rt.value().block_on(std::move(body));
    EXPECT_TRUE(r) << (r ? "" : r.error().description);
    if constexpr (!std::is_void_v<T>) return std::move(r).value();
  }

  // A request handled by the engine; its answer.
  cloud::LinkReply ask(link::Runner& runner, Msg::Kind kind) {
    auto [tx, rx] = kb::runtime::oneshot<cloud::LinkReply>();
    step(runner.handle(Msg{kind, std::move(tx)}));
    auto answer = rx.try_recv();
    EXPECT_TRUE(answer);
    return std::move(answer).value();
  }

  std::size_t calls_to(std::string_view endpoint) const {
    return backend_.requests_to(FakeBackend::cloud(endpoint)).size();
  }
  void script(std::string_view endpoint, ScriptedReply reply) { backend_.script(FakeBackend::cloud(endpoint), reply); }
  void fail_next(std::string_view endpoint, ScriptedReply reply, int times = 1) {
    backend_.fail_next(FakeBackend::cloud(endpoint), std::move(reply), times);
  }

  kb_test::EnvOverride secrets_mode_{"KESTRUN_BROADCASTER_SECRETS", std::nullopt};
  kb_test::TempDir dir_;
  FakeBackend backend_;
  kb_test::FakeBroadcaster core_;
  std::shared_ptr<kb_test::FakeKeyring> keyring_ = std::make_shared<kb_test::FakeKeyring>();
  std::shared_ptr<SpyDevice> device_;
  kb_test::CapturedLog log_;
};

// On the virtual clock: the monotonic clock moves only when the test says.
class VirtualClockFixture : public LinkFixture {
protected:
  ~VirtualClockFixture() override {
    const std::string all = log_.all_text();
    EXPECT_EQ(all.find(kToken), std::string::npos) << "the token reached a log line";
    EXPECT_EQ(all.find(kDeviceCode), std::string::npos) << "the device code reached a log line";
  }
  kb::util::ScopedSteadyClockForTesting clock_;
};

}  // namespace kb_cloud_link_test
