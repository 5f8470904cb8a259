// The running link on its own thread, in real time with shortened durations,
// and the `Device` over the fake core and over a real one.

#include "link_fixture.hpp"

#include "support/core_fixture.hpp"
#include "runtime/async.hpp"
#include "util/thread.hpp"

#include <atomic>
#include <thread>

namespace kb_cloud_link_test {
namespace {

using cloud::state::Persisted;

// Runs `body` to its end on a run time of a thread of the test's own.
template <typename T>
kb::runtime::TaskResult<T> on_own_runtime(asio::awaitable<T> body) {
  auto rt = kb::runtime::Runtime::current_thread("link-asker");
  EXPECT_TRUE(rt);
  return rt.value().block_on(std::move(body));
}

class LiveLinkTest : public LinkFixture {
protected:
  ~LiveLinkTest() override {
    // Every link of the test has ended and closed its status channel.
    for (auto& rx : receivers_) {
      bool closed = false;
      for (int i = 0; i < 50 && !closed; ++i) {
        auto r = rx.changed_for(milliseconds(100));
        closed = !r && r.error() == kb::runtime::RecvError::Closed;
      }
      EXPECT_TRUE(closed) << "a link did not end";
    }
    // The status channel closes before the link thread has let go of its client.
    EXPECT_TRUE(kb::util::wait_given_up(std::chrono::seconds(30))) << "a link thread never ended";
    const std::string all = log_.all_text();
    EXPECT_EQ(all.find(kToken), std::string::npos);
    EXPECT_EQ(all.find(kDeviceCode), std::string::npos);
  }

  cloud::CloudConfig fast_config() const {
    auto c = config();
    c.tick = milliseconds(50);
    return c;
  }

  cloud::CloudLink start(cloud::CloudConfig c) {
    cloud::ScopedCloudKeyringForTesting keychain(keyring_);
    auto link = cloud::CloudLink::start_with(device_, std::move(c));
    EXPECT_TRUE(link) << (link ? "" : link.error());
    receivers_.push_back(link.value().status_receiver());
    return std::move(link).value();
  }

  std::vector<kb::runtime::WatchReceiver<CloudStatus>> receivers_;
};

TEST_F(LiveLinkTest, LinkedSendsItsFirstHeartbeatAtOnce) {
  linked_on_disk();
  script("heartbeat/", json_reply(200, heartbeat_body("")));
  auto link = start(config());
  EXPECT_EQ(link.status().state, LinkState::Linked);
  // At once: well before the 60 s interval would send it, with room for a
  // busy machine.
  EXPECT_TRUE(kb_test::eventually([&] { return calls_to("heartbeat/") >= 1; }, seconds(30)));
}

TEST_F(LiveLinkTest, LinkStartThroughTheHandle) {
  script("link/start/", json_reply(200, link_start_body()));
  auto link = start(fast_config());
  auto answer = on_own_runtime(link.link_start());
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer.value());
  EXPECT_EQ(answer.value().value().state, LinkState::Linking);
  // Published before the answer.
  EXPECT_EQ(link.status().state, LinkState::Linking);
  auto cancelled = on_own_runtime(link.ask(Msg::Kind::LinkCancel));
  ASSERT_TRUE(cancelled && cancelled.value());
  EXPECT_EQ(link.status().state, LinkState::Unlinked);
}

TEST_F(LiveLinkTest, ADueHeartbeatGoesOutUnderAFloodOfRequests) {
  linked_on_disk();
  script("heartbeat/", json_reply(200, heartbeat_body("", R"(,"next_heartbeat_s":2)")));
  auto link = start(config());
  ASSERT_TRUE(kb_test::eventually([&] { return calls_to("heartbeat/") >= 1; }, seconds(30)));

  std::atomic<bool> flooding{true};
  std::atomic<long> answered{0};
  std::vector<kb::util::JoinHandle> flooders;
  for (int i = 0; i < 4; ++i) {
    auto copy = link;
    auto spawned = kb::util::spawn("link-flood", [copy, &flooding, &answered] {
      auto rt = kb::runtime::Runtime::current_thread("link-flood");
      if (!rt) return;
      (void)rt.value().block_on([](cloud::CloudLink l, std::atomic<bool>& on, std::atomic<long>& n) -> asio::awaitable<void> {
        while (on.load()) {
          (void)co_await l.ask(Msg::Kind::LinkCancel);
          ++n;
        }
      }(copy, flooding, answered));
    });
    ASSERT_TRUE(spawned);
    flooders.push_back(std::move(spawned).value());
  }
  ASSERT_TRUE(kb_test::eventually([&] { return answered.load() > 100; }));
  const auto before = calls_to("heartbeat/");
  // Due after 2 s within 10 %: it must not be starved by the requests. A
  // starved one would not go out while the flood lasts; the limit leaves a
  // busy machine room.
  EXPECT_TRUE(kb_test::eventually([&] { return calls_to("heartbeat/") > before; }, seconds(30)));
  flooding = false;
  for (auto& f : flooders) f.join();
}

TEST_F(LiveLinkTest, DroppingTheLastHandleStopsTheLink) {
  auto link = start(fast_config());
  auto copy = link;
  auto rx = link.status_receiver();
  {
    auto gone = std::move(link);
  }
  EXPECT_FALSE(log_.contains("cloud link: stopped"));
  {
    auto gone = std::move(copy);
  }
  EXPECT_TRUE(kb_test::eventually([&] { return rx.is_closed(); }));
  EXPECT_TRUE(kb_test::eventually([&] { return log_.contains("cloud link: stopped", "info"); }));
}

TEST_F(LiveLinkTest, AnyStopSignalEndsTheLinkAndAskersGetStopped) {
  for (bool value : {true, false}) {
    SCOPED_TRACE(value);
    auto link = start(fast_config());
    const CloudStatus last = link.status();
    EXPECT_EQ(last.mode, "standalone");
    auto rx = link.status_receiver();
    cloud::send_stop_for_testing(link, value);
    ASSERT_TRUE(kb_test::eventually([&] { return rx.is_closed(); }));
    // Answered at once by the handle: the request is not delivered.
    auto answer = on_own_runtime(link.ask(Msg::Kind::Unlink));
    ASSERT_TRUE(answer);
    ASSERT_FALSE(answer.value());
    EXPECT_EQ(answer.value().error(), CloudError::stopped());
    auto started = on_own_runtime(link.link_start());
    ASSERT_TRUE(started);
    ASSERT_FALSE(started.value());
    EXPECT_EQ(started.value().error(), CloudError::stopped());
    EXPECT_EQ(link.status(), last);
  }
  EXPECT_TRUE(log_.contains("cloud link: stopped", "info"));
}

TEST_F(LiveLinkTest, AStepThatChangesNothingWakesNoReader) {
  auto link = start(fast_config());
  auto rx = link.status_receiver();
  // Twenty ticks or so, none of which changes the status.
  auto r = rx.changed_for(seconds(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kb::runtime::RecvError::Timeout);
}

TEST_F(LiveLinkTest, ABadBaseUrlStartsNoThread) {
  auto c = config();
  c.app_version = "1.0\n";  // a user agent with a control character
  cloud::ScopedCloudKeyringForTesting keychain(keyring_);
  auto link = cloud::CloudLink::start_with(device_, std::move(c));
  ASSERT_FALSE(link);
  EXPECT_NE(link.error().find("http client: "), std::string::npos);
}

// ---- the device ------------------------------------------------------------------

TEST_F(LiveLinkTest, DeviceReadsMarkNothingSeen) {
  auto api = std::shared_ptr<kb::core::BroadcasterApi>(core_.clone());
  cloud::BroadcasterDevice device(api);
  core_.publish_snapshot(snapshot_in(kb::api::Mode::Kestrun));
  core_.publish_levels(kb::api::Levels{});
  ASSERT_TRUE(api->snapshots().has_changed());
  EXPECT_EQ(device.snapshot()["mode"], "kestrun");
  EXPECT_EQ(device.snapshot()["deviceName"], "Studio PC");
  EXPECT_TRUE(device.levels()["loudnessLufs"].is_null());
  EXPECT_TRUE(api->snapshots().has_changed());
  EXPECT_TRUE(api->levels().has_changed());
}

TEST_F(LiveLinkTest, DeviceGoOnAirStartsNothingUntilAwaited) {
  cloud::BroadcasterDevice device(std::shared_ptr<kb::core::BroadcasterApi>(core_.clone()));
  {
    auto never_awaited = device.go_on_air();
  }
  EXPECT_TRUE(core_.calls_of("go_on_air").empty());
  core_.fail("go_on_air", kb::api::CoreError::backend_unreachable("no route"));
  auto outcome = on_own_runtime(device.go_on_air());
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(outcome.value());
  EXPECT_EQ(outcome.value().error(), R"({"code":"backend_unreachable","detail":"no route"})");
  core_.fail_hard("go_on_air", "boom");
  auto failed = on_own_runtime(device.go_on_air());
  ASSERT_TRUE(failed && !failed.value());
  EXPECT_EQ(failed.value().error().rfind(R"({"code":"other","detail":"core task failed: )", 0), 0u);
}

class RealCoreDeviceTest : public kb_core_test::CoreTest {};

TEST_F(RealCoreDeviceTest, GoOnAirWithoutProfilesAndSnapshotReads) {
  auto state = kb_core_test::quiet_state();
  state.mode = kb::api::Mode::Standalone;
  write_state(state);
  auto& b = start();
  auto api = std::shared_ptr<kb::core::BroadcasterApi>(b.clone());
  cloud::BroadcasterDevice device(api);
  EXPECT_EQ(device.snapshot()["mode"], "standalone");

  auto outcome = on_own_runtime(device.go_on_air());
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(outcome.value());
  EXPECT_EQ(outcome.value().error(), R"({"code":"no_profiles"})");

  // A change the core publishes stays unseen for the handle's own reader.
  api->snapshots().mark_seen();
  b.set_manual_title(std::string("Morning show"));
  ASSERT_TRUE(kb_test::eventually([&] { return api->snapshots().has_changed(); }));
  EXPECT_EQ(device.snapshot()["title"]["manual"], "Morning show");
  EXPECT_TRUE(api->snapshots().has_changed());
  device.local_stop();
}

}  // namespace
}  // namespace kb_cloud_link_test
