// Outputs fed by the engine's development tone, end to end: to icecast2 on
// loopback over TCP, TLS and its SHOUTcast v1 mount with mpg123 listening,
// through a restart of the server, next to a server that stops reading, and
// against mounts that another source holds.

#include "sink/sink_support.hpp"

#include "icecast/backoff.hpp"
#include "support/icecast_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

namespace sink_test {
namespace {

using namespace std::chrono_literals;
using api::SinkState;
using kb_test::IcecastServer;

struct Output {
  sink::SinkHandle handle;
  std::unique_ptr<AttemptWatch> watch;
};

Output start_output(sink::SinkSpec spec, std::shared_ptr<const transport::SourceTransport> transport) {
  Output o{sink::SinkHandle::spawn(std::move(spec), std::move(transport), std::make_shared<util::Signals>()), {}};
  o.watch = std::make_unique<AttemptWatch>(o.handle.shared());
  return o;
}

// Outputs stopped when the test ends, also when an assertion ends it early.
struct Outputs : std::vector<Output> {
  ~Outputs() {
    if (empty()) return;
    std::vector<sink::SinkHandle> handles;
    for (auto& o : *this) handles.push_back(std::move(o.handle));
    clear();
    sink::stop_all(std::move(handles));
    EXPECT_TRUE(util::wait_given_up(30s)) << "an output thread given up never ended";
  }
};

std::vector<sink::SinkFeed> feeds_of(const std::vector<Output>& outputs) {
  std::vector<sink::SinkFeed> feeds;
  for (const auto& o : outputs) feeds.push_back(o.handle.feed());
  return feeds;
}

// Decodes `frames` frames of each mount at once and judges each as the tone:
// 440 Hz, and after the first second no 50 ms window below half its level.
void expect_tone_on(std::uint16_t port, const std::vector<std::string>& mounts, int frames, const char* when) {
  std::vector<std::future<Decoded>> heard;
  for (const auto& m : mounts) {
    heard.push_back(std::async(std::launch::async, [port, m, frames] {
      return decode_mount(port, m, frames, std::chrono::milliseconds(frames * 26 + 20000));
    }));
  }
  const double seconds = (frames * 1152.0) / kRate - 1.0;
  for (std::size_t i = 0; i < mounts.size(); ++i) {
    const Decoded d = heard[i].get();
    const ToneCheck c = check_tone(d.samples, kRate);
    SCOPED_TRACE(std::string(when) + " " + mounts[i] + ": " + d.errors);
    EXPECT_GE(c.seconds, seconds - 0.1);
    EXPECT_GT(c.median_rms, 0.05) << "no tone";
    EXPECT_GE(c.lowest_rms, 0.5 * c.median_rms) << "a gap in the tone";
    EXPECT_NEAR(c.crossings_per_s, 440.0, 440.0 * 0.02);
  }
}

bool all_connected(const std::vector<Output>& outputs) {
  return std::all_of(outputs.begin(), outputs.end(), [](const Output& o) { return o.handle.is_connected(); });
}

TEST(IcecastOutputs, ToneOnThreeMountsAndBackAfterAServerRestart) {
  IcecastServer server;
  kb_test::CapturedLog log;
  auto transport = make_transport(&server.ca());

  auto tls = request_for(server.tls_port(), "/tls", "localhost");
  tls.tls = true;
  auto shout = request_for(server.shoutcast_port(), IcecastServer::kShoutcastMount);
  shout.kind = api::ServerKind::Shoutcast1;
  shout.expect_continue = false;
  Outputs outputs;
  outputs.push_back(start_output(spec_for(request_for(server.plain_port(), "/tcp"), "tcp", 1), transport));
  outputs.push_back(start_output(spec_for(tls, "tls", 2, api::ServerKind::Icecast), transport));
  outputs.push_back(start_output(spec_for(shout, "shout", 3, api::ServerKind::Shoutcast1), transport));
  const std::vector<std::string> mounts = {"/tcp", "/tls", IcecastServer::kShoutcastMount};
  ToneEngine engine(feeds_of(outputs));
  ASSERT_TRUE(kb_test::eventually([&] { return all_connected(outputs); }, 10s)) << server.error_log();

  // 765 frames: 20 s of audio for each listener.
  expect_tone_on(server.plain_port(), mounts, 765, "before the restart");
  for (const auto& o : outputs) {
    EXPECT_EQ(o.handle.status(false).reconnects, 0u) << o.handle.spec().target;
    EXPECT_GE(o.handle.status(true).bytes_sent, 20u * 16000) << o.handle.spec().target;
  }

  // Down long enough for the drop and at least one refused attempt.
  server.stop();
  std::this_thread::sleep_for(3s);
  server.start();
  ASSERT_TRUE(kb_test::eventually([&] { return all_connected(outputs); }, 30s)) << server.error_log();
  expect_tone_on(server.plain_port(), mounts, 130, "after the restart");

  for (const auto& o : outputs) {
    const std::string& mount = o.handle.spec().request.mount;
    SCOPED_TRACE(mount);
    // Connected, lost, then refused attempts until the server is back.
    const std::vector<std::string> states = logged_states(log, mount);
    ASSERT_GE(states.size(), 5u);
    EXPECT_EQ(states[0], "Connected");
    EXPECT_EQ(states[1], "Connecting");
    for (std::size_t k = 2; k + 1 < states.size(); ++k) {
      EXPECT_EQ(states[k], k % 2 == 0 ? "Unreachable" : "Connecting") << k;
    }
    EXPECT_EQ(states.back(), "Connected");
    EXPECT_EQ(states.size() % 2, 1u);
    EXPECT_TRUE(log.contains("connection lost: ", "warning"));
    // The drop and each refused attempt: 2, 4, 8 ... s, each ±20 %.
    const std::vector<double> delays = logged_delays(log, mount);
    ASSERT_GE(delays.size(), 2u);
    for (std::size_t k = 0; k < delays.size(); ++k) {
      const double base = kb::icecast::backoff::base_delay(static_cast<std::uint32_t>(k)).count();
      EXPECT_GE(delays[k], base * 0.8) << k;
      EXPECT_LE(delays[k], base * 1.2) << k;
    }
    // The waits were kept: attempt k + 1 follows attempt k by delay k and
    // the attempt's own time.
    const auto attempts = o.watch->attempts();
    ASSERT_EQ(attempts.size(), delays.size());
    for (std::size_t k = 1; k < attempts.size(); ++k) {
      const double gap = std::chrono::duration<double>(attempts[k] - attempts[k - 1]).count();
      EXPECT_GE(gap, delays[k] - 0.05) << k;
      EXPECT_LE(gap, delays[k] + 1.0) << k;
    }
  }

  // A connection that streamed for 10 s or more starts the back-off afresh:
  // the next drop waits about 2 s again, not the 8 or 16 s the count had
  // reached.
  Clock::time_point last_connect{};
  std::vector<std::size_t> before;
  for (const auto& o : outputs) {
    last_connect = std::max(last_connect, o.watch->attempts().back());
    before.push_back(logged_delays(log, o.handle.spec().request.mount).size());
  }
  std::this_thread::sleep_until(last_connect + 10500ms);
  server.stop();
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const std::string& mount = outputs[i].handle.spec().request.mount;
    ASSERT_TRUE(kb_test::eventually([&] { return logged_delays(log, mount).size() > before[i]; })) << mount;
    const double delay = logged_delays(log, mount)[before[i]];
    EXPECT_GE(delay, 1.6) << mount;
    EXPECT_LE(delay, 2.4) << mount;
  }
  server.start();
  EXPECT_TRUE(kb_test::eventually([&] { return all_connected(outputs); }, 30s)) << server.error_log();
}

TEST(IcecastOutputs, AServerThatStopsReadingLosesItsOutputOnlyAndWithinFifteenSeconds) {
  FakeSourceServer stuck(FakeSourceServer::Mode::NotReading);
  FakeSourceServer good_a(FakeSourceServer::Mode::Reading);
  FakeSourceServer good_b(FakeSourceServer::Mode::Reading);
  auto transport = make_transport();
  Outputs outputs;
  outputs.push_back(start_output(spec_for(request_for(stuck.port(), "/stuck"), "stuck", 1), transport));
  outputs.push_back(start_output(spec_for(request_for(good_a.port(), "/a"), "a", 2), transport));
  outputs.push_back(start_output(spec_for(request_for(good_b.port(), "/b"), "b", 3), transport));
  ToneEngine engine(feeds_of(outputs));
  ASSERT_TRUE(kb_test::eventually([&] { return all_connected(outputs); }, 10s));
  const auto t0 = Clock::now();

  ASSERT_TRUE(kb_test::eventually(
      [&] { return outputs[0].handle.status(false).error_code == std::optional<std::string>("connection_lost"); }, 15s));
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const api::SinkStatus lost = outputs[0].handle.status(false);
  EXPECT_EQ(lost.state, SinkState::Connecting);
  ASSERT_TRUE(lost.error.has_value());
  // The write timed out: said as what happened, not as the system's error text.
  EXPECT_EQ(*lost.error, "connection lost: the server accepted no data for 5 s");

  std::this_thread::sleep_for(200ms);  // the last frames reach the servers
  const FakeSourceServer* servers[] = {&good_a, &good_b};
  for (std::size_t i = 1; i < outputs.size(); ++i) {
    const Output& o = outputs[i];
    SCOPED_TRACE(o.handle.spec().target);
    EXPECT_TRUE(o.handle.is_connected());
    EXPECT_EQ(o.handle.status(false).reconnects, 0u);
    // Never found its queue full: the flag is cleared only by a reconnection.
    EXPECT_FALSE(o.handle.shared()->over_budget.load());
    // Connected once and never left it (the watch may start after the connection).
    std::vector<SinkState> states = o.watch->states();
    if (!states.empty() && states.front() == SinkState::Connecting) states.erase(states.begin());
    EXPECT_EQ(states, std::vector<SinkState>{SinkState::Connected});
    const std::uint64_t sent = o.handle.status(true).bytes_sent;
    EXPECT_TRUE(kb_test::eventually([&] { return servers[i - 1]->bytes() == o.handle.status(true).bytes_sent; }));
    // 128 kbit/s all along, a second's slack for the start.
    EXPECT_GE(static_cast<double>(sent), 16000.0 * (elapsed - 1.0));
    EXPECT_EQ(servers[i - 1]->connections(), 1);
  }
}

// Keeps a mount taken by a source of its own, writing a little every 100 ms.
class MountHolder {
public:
  MountHolder(const transport::SourceTransport& t, const transport::SourceRequest& request) {
    auto opened = t.open_detailed(request, [](int) { return true; });
    if (!opened) throw std::runtime_error("holding " + request.mount + ": " + opened.error().describe());
    conn_.emplace(std::move(opened->conn));
    thread_ = std::thread([this] {
      const std::string bytes(418, '\0');
      while (!stop_.load()) {
        (void)conn_->write_all(bytes);
        std::this_thread::sleep_for(100ms);
      }
      conn_->close();
    });
  }
  ~MountHolder() { release(); }
  void release() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

private:
  std::optional<transport::SourceConn> conn_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Gaps between attempts: 0.5 s while the output is in its first 5 s, then
// 2 s (both outputs are in a period of quick retries). The attempts are
// stamped by polling every 2 ms.
void expect_busy_waits(const Output& o, Clock::time_point started) {
  SCOPED_TRACE(o.handle.spec().target);
  const auto attempts = o.watch->attempts();
  int quick = 0, slow = 0;
  for (std::size_t k = 1; k < attempts.size(); ++k) {
    const double at = std::chrono::duration<double>(attempts[k - 1] - started).count();
    const double gap = std::chrono::duration<double>(attempts[k] - attempts[k - 1]).count();
    if (at < 4.5) {
      ++quick;
      EXPECT_GE(gap, 0.49) << "attempt at " << at;
      EXPECT_LE(gap, 0.9) << "attempt at " << at;
    } else if (at > 5.2) {
      ++slow;
      EXPECT_GE(gap, 1.99) << "attempt at " << at;
      EXPECT_LE(gap, 2.5) << "attempt at " << at;
    }
  }
  EXPECT_GE(quick, 6);
  EXPECT_GE(slow, 2);
}

TEST(IcecastOutputs, BusyMountsAreRetriedQuicklyAndTakenOverWhenFreed) {
  IcecastServer server;
  auto transport = make_transport();
  MountHolder hold_backend(*transport, request_for(server.plain_port(), "/takeover"));
  MountHolder hold_profile(*transport, request_for(server.plain_port(), "/resumed"));

  const auto started = Clock::now();
  // Started to take over the air from another device.
  auto takeover = spec_for(request_for(server.plain_port(), "/takeover"), "backend", 1);
  takeover.fast_retry_until = started + 120s;
  // A server profile started while resuming on air.
  auto resumed = spec_for(request_for(server.plain_port(), "/resumed"), "profile", 2, api::ServerKind::Icecast);
  resumed.resume_grace = true;
  Outputs outputs;
  outputs.push_back(start_output(takeover, transport));
  outputs.push_back(start_output(resumed, transport));

  ASSERT_TRUE(kb_test::eventually(
      [&] { return outputs[0].handle.status(false).state == SinkState::MountBusy &&
                   outputs[1].handle.status(false).state == SinkState::MountBusy; }, 5s));
  for (const auto& o : outputs) {
    EXPECT_FALSE(o.handle.is_connected());
    EXPECT_EQ(o.handle.connected_since(), std::nullopt);
    EXPECT_TRUE(o.handle.status(false).error_code.has_value());
  }
  std::this_thread::sleep_for(started + 12s - Clock::now());
  for (const auto& o : outputs) expect_busy_waits(o, started);

  hold_backend.release();
  hold_profile.release();
  EXPECT_TRUE(kb_test::eventually([&] { return all_connected(outputs); }, 4s)) << server.error_log();
}

}  // namespace
}  // namespace sink_test
