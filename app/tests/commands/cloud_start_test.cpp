// The start of the cloud link over a headless application: the thread
// "cloud-start" waiting for the core, giving up on a quit or a failed start,
// a link that cannot start, and the "cloud" events of a running link.

#include "ipc_harness.hpp"

#include "app/errors.hpp"
#include "commands/cloud.hpp"
#include "commands/cloud_testing.hpp"

#include "lib/cloud_link_testing.hpp"
#include "runtime/signal.hpp"

#include "support/fake_broadcaster.hpp"
#include "support/fake_keyring.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ipc_test {
namespace {

namespace cloud = kestrun_broadcaster_cloud;
namespace cc = app::commands;
using namespace std::chrono_literals;

constexpr const char* kStartStarting = R"({"code":"core_unavailable","detail":"the audio core is still starting"})";

std::vector<kb_test::LogLine> start_lines(const kb_test::CapturedLog& log) {
  std::vector<kb_test::LogLine> out;
  for (auto& l : log.lines()) {
    if (l.target == "kestrun_broadcaster_app::commands_cloud") out.push_back(l);
  }
  return out;
}

std::vector<Emitted> cloud_events(const Harness& h) {
  std::vector<Emitted> out;
  for (auto& e : h.emitted()) {
    if (e.name == "cloud") out.push_back(e);
  }
  return out;
}

class CloudStartTest : public ::testing::Test {
protected:
  kb::api::CoreOptions options() const {
    kb::api::CoreOptions o;
    o.data_dir = dir_.path();
    // A local port nobody listens on: every call to the cloud fails at once.
    o.backend_url = "http://127.0.0.1:9";
    o.app_version = "1.0.0";
    o.device_name = "studio";
    return o;
  }

  // `commands::setup`, keeping the thread to join it; `started_` is
  // set once the thread runs.
  void setup(Harness& h) {
    cc::setup_with_spawn_for_testing(h.app(), [this](std::string name, std::function<void()> body) {
      auto thread = kb::util::spawn(std::move(name), [started = started_, body = std::move(body)] {
        started->set();
        body();
      });
      if (!thread) return thread;
      thread_ = std::move(thread).value();
      return kb::util::Result<kb::util::JoinHandle, std::string>(kb::util::JoinHandle{});
    });
  }
  // Waits until "cloud-start" runs, then a little longer: pacing, so that it
  // is most likely past its first look at the core and waiting for the next.
  // What the tests check holds the same when it is not.
  void start_thread_waits() {
    ASSERT_TRUE(started_->wait_for(60s)) << "cloud-start never ran";
    std::this_thread::sleep_for(50ms);  // pacing, see above
  }
  // True when "cloud-start" has ended.
  bool start_thread_ended() { return thread_.valid() && thread_.join_for(60s); }

  void core_runs(Harness& h) { ASSERT_TRUE(h.shell().core.store(fake_.clone())); }

  kb_test::CapturedLog log_;
  kb_test::TempDir dir_;
  std::shared_ptr<kb_test::FakeKeyring> keychain_ = std::make_shared<kb_test::FakeKeyring>();
  cloud::ScopedCloudKeyringForTesting scope_{keychain_};
  kb_test::FakeBroadcaster fake_;
  kb::util::JoinHandle thread_;
  std::shared_ptr<kb::runtime::Event> started_ = std::make_shared<kb::runtime::Event>();
};

TEST_F(CloudStartTest, AQuitBeforeTheCoreIsReadyEndsTheThreadWithoutALink) {
  Harness h(options());
  setup(h);
  start_thread_waits();
  h.shell().quitting.store(true);
  EXPECT_TRUE(start_thread_ended());
  core_runs(h);
  ASSERT_NE(h.app().state<cc::CloudShell>(), nullptr);
  EXPECT_EQ(h.app().state<cc::CloudShell>()->get(), nullptr);
  EXPECT_EQ(h.invoke("cloud_status").answer, (app::ipc::Answer{false, kStartStarting}));
  EXPECT_TRUE(start_lines(log_).empty());
  EXPECT_TRUE(cloud_events(h).empty());
}

TEST_F(CloudStartTest, AFailedCoreStartEndsTheThreadSilentlyAndCommandsGiveItsText) {
  Harness h(options());
  setup(h);
  start_thread_waits();
  const std::string failed = app::core_error_json(kb::api::CoreError::storage("disk full"));
  ASSERT_TRUE(h.shell().core.store(failed));
  EXPECT_TRUE(start_thread_ended());
  for (const char* name : {"cloud_status", "cloud_link_start", "cloud_link_cancel", "cloud_unlink"}) {
    EXPECT_EQ(h.invoke(name).answer, (app::ipc::Answer{false, failed})) << name;
  }
  EXPECT_TRUE(start_lines(log_).empty());
  EXPECT_TRUE(cloud_events(h).empty());
}

TEST_F(CloudStartTest, ALinkThatCannotStartIsLoggedAndNeverThere) {
  auto o = options();
  o.extra_ca = dir_ / "missing-ca.pem";
  Harness h(o);
  core_runs(h);
  setup(h);
  EXPECT_TRUE(start_thread_ended());
  const auto lines = start_lines(log_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "error");
  EXPECT_EQ(lines[0].message.rfind("cloud link not started: ", 0), 0u) << lines[0].message;
  EXPECT_NE(lines[0].message.find("missing-ca.pem"), std::string::npos) << lines[0].message;
  EXPECT_EQ(h.app().state<cc::CloudShell>()->get(), nullptr);
  for (const char* name : {"cloud_status", "cloud_link_start", "cloud_link_cancel", "cloud_unlink"}) {
    EXPECT_EQ(h.invoke(name).answer, (app::ipc::Answer{false, kStartStarting})) << name;
  }
  EXPECT_TRUE(cloud_events(h).empty());
}

TEST_F(CloudStartTest, AThreadThatCannotStartIsLoggedAndTheLinkNeverStarts) {
  Harness h(options());
  core_runs(h);
  cc::setup_with_spawn_for_testing(h.app(), [](std::string, std::function<void()>) {
    return kb::util::Result<kb::util::JoinHandle, std::string>(kb::util::err(std::string("Resource temporarily unavailable")));
  });
  const auto lines = start_lines(log_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "error");
  EXPECT_EQ(lines[0].message, "could not start the cloud link thread: Resource temporarily unavailable");
  ASSERT_NE(h.app().state<cc::CloudShell>(), nullptr);
  EXPECT_EQ(h.app().state<cc::CloudShell>()->get(), nullptr);
  EXPECT_EQ(h.invoke("cloud_status").answer, (app::ipc::Answer{false, kStartStarting}));
}

TEST_F(CloudStartTest, TheRunningLinkSendsItsStatusAtOnceAndOnEveryChange) {
  kb::api::Snapshot snap;
  snap.mode = kb::api::Mode::Standalone;
  fake_.publish_snapshot(snap);
  std::optional<kb::runtime::WatchReceiver<cloud::CloudStatus>> watch;
  {
    Harness h(options());
    setup(h);
    start_thread_waits();  // the thread waits for the core
    EXPECT_TRUE(cloud_events(h).empty());
    core_runs(h);
    ASSERT_TRUE(start_thread_ended());
    const auto* link = h.app().state<cc::CloudShell>()->get();
    ASSERT_NE(link, nullptr);
    watch.emplace(link->status_receiver());

    // The window was never shown: the first status goes out all the same.
    ASSERT_TRUE(kb_test::eventually([&] { return cloud_events(h).size() == 1; }));
    const std::string first = cloud_events(h)[0].payload;
    EXPECT_EQ(first, link->status().to_json());
    EXPECT_EQ(h.invoke("cloud_status").answer, (app::ipc::Answer{true, first}));

    // The cloud cannot be reached: the request fails with its error, and
    // the status it leaves is the same, so nothing goes out.
    const Got got = h.invoke("cloud_link_start");
    EXPECT_FALSE(got.answer.ok);
    EXPECT_NE(got.answer.text.find(R"("code":"backend_unreachable")"), std::string::npos) << got.answer.text;
    EXPECT_TRUE(log_.contains("cloud link start failed: backend_unreachable", "warning"));
    EXPECT_NE(first.find(R"("mode":"standalone")"), std::string::npos) << first;

    // The core changes mode: the link's next look at it changes the status,
    // and the change goes out.
    snap.mode = kb::api::Mode::Kestrun;
    fake_.publish_snapshot(snap);
    ASSERT_TRUE(kb_test::eventually([&] { return cloud_events(h).size() == 2; }));
    EXPECT_EQ(cloud_events(h)[1].payload, link->status().to_json());
    EXPECT_NE(cloud_events(h)[1].payload.find(R"("mode":"kestrun")"), std::string::npos);

    // Nothing new, nothing sent.
    EXPECT_EQ(h.invoke("cloud_link_cancel").answer.ok, true);
    // Nothing may happen in this time: an event would go out by then. That
    // a change does go out is shown above.
    std::this_thread::sleep_for(100ms);  // nothing may happen (see above)
    EXPECT_EQ(cloud_events(h).size(), 2u);

    // The link thread ends: the forwarder ends with it, sending nothing
    // more, and the requests are stopped while the status stays.
    const std::string last = link->status().to_json();
    cloud::send_stop_for_testing(*link, true);
    ASSERT_TRUE(kb_test::eventually([&] { return watch->is_closed(); }));
    EXPECT_EQ(h.invoke("cloud_unlink").answer, (app::ipc::Answer{false, R"({"code":"stopped"})"}));
    EXPECT_EQ(h.invoke("cloud_status").answer, (app::ipc::Answer{true, last}));
    std::this_thread::sleep_for(100ms);  // nothing may happen, as above
    EXPECT_EQ(cloud_events(h).size(), 2u);
  }
}

}  // namespace
}  // namespace ipc_test
