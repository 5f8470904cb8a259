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
  ASSERT_TRUE(kb_test::eventually([&] { return all_connected(outputs); }, 30s)) << server.error_log();
  // The engine encodes silence until its tone input has opened, and a new
  // listener first gets the server's burst of what came before (64 KiB): the
  // listeners join once that much of the tone has gone to every mount.
  ASSERT_TRUE(engine.wait_for_tone(60s));
  std::vector<std::uint64_t> at_tone;
  for (const auto& o : outputs) at_tone.push_back(o.handle.status(true).bytes_sent);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    ASSERT_TRUE(kb_test::eventually(
        [&] { return outputs[i].handle.status(true).bytes_sent >= at_tone[i] + 80000; }, 60s))
        << outputs[i].handle.spec().target;
  }

  // 765 frames: 20 s of audio for each listener.
  expect_tone_on(server.plain_port(), mounts, 765, "before the restart");
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const Output& o = outputs[i];
    EXPECT_EQ(o.handle.status(false).reconnects, 0u) << o.handle.spec().target;
    // The 20 s each listener heard went out through this output.
    EXPECT_GE(o.handle.status(true).bytes_sent, at_tone[i] + 20u * 16000 - 65535) << o.handle.spec().target;
  }

  // Down until every output has seen the drop and at least one refused attempt.
  server.stop();
  for (const auto& o : outputs) {
    const std::string& mount = o.handle.spec().request.mount;
    ASSERT_TRUE(kb_test::eventually([&] { return logged_delays(log, mount).size() >= 2; }, 60s)) << mount;
  }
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
    // The waits were kept: each attempt's outcome is logged at least its
    // delay after the one before, as the output's own thread saw the clock,
    // and sooner than the next step of the back-off (twice the delay) would
    // allow, however busy the machine.
    ASSERT_EQ(o.handle.status(false).reconnects, delays.size());
    const auto logged_at = logged_delay_times(log, mount);
    ASSERT_EQ(logged_at.size(), delays.size());
    for (std::size_t k = 1; k < logged_at.size(); ++k) {
      const double gap = std::chrono::duration<double>(logged_at[k] - logged_at[k - 1]).count();
      EXPECT_GE(gap, delays[k - 1]) << k;
      EXPECT_LT(gap, 2.0 * delays[k - 1]) << k;
    }
  }

  // A connection that streamed for 10 s or more starts the back-off afresh:
  // the next drop waits about 2 s again, not the 8 or 16 s the count had
  // reached.
  Clock::time_point last_connect{};
  std::vector<std::size_t> before;
  for (const auto& o : outputs) {
    const std::string& mount = o.handle.spec().request.mount;
    last_connect = std::max(last_connect, logged_state_times(log, mount, "Connected").back());
    before.push_back(logged_delays(log, mount).size());
  }
  // Ten seconds of streaming is the rule itself: the wait is for the clock,
  // not for anything another thread does. Counted from the output's own
  // "Connected" line, which comes before its streaming starts.
  std::this_thread::sleep_until(last_connect + 11s);  // the rule's own 10 s of streaming
  server.stop();
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const std::string& mount = outputs[i].handle.spec().request.mount;
    ASSERT_TRUE(kb_test::eventually([&] { return logged_delays(log, mount).size() > before[i]; }, 30s)) << mount;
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
  ASSERT_TRUE(kb_test::eventually([&] { return all_connected(outputs); }, 30s));
  const auto t0 = Clock::now();
  const std::uint64_t at_start[] = {outputs[1].handle.status(true).bytes_sent, outputs[2].handle.status(true).bytes_sent};

  // The write time-out is 5 s; fifteen leave room for the buffers to fill
  // first and for a busy machine.
  ASSERT_TRUE(kb_test::eventually(
      [&] { return outputs[0].handle.status(false).error_code == std::optional<std::string>("connection_lost"); }, 15s));
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const std::uint64_t at_loss[] = {outputs[1].handle.status(true).bytes_sent, outputs[2].handle.status(true).bytes_sent};
  const api::SinkStatus lost = outputs[0].handle.status(false);
  EXPECT_EQ(lost.state, SinkState::Connecting);
  ASSERT_TRUE(lost.error.has_value());
  // The write timed out: said as what happened, not as the system's error text.
  EXPECT_EQ(*lost.error, "connection lost: the server accepted no data for 5 s");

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
    EXPECT_EQ(servers[i - 1]->connections(), 1);
    // Audio kept flowing to it while the other output sat in its blocked
    // write (at least the 5 s of the time-out): half of what 128 kbit/s
    // carries in that time is slack for a busy machine, and far more than
    // it would get if that write held the others up.
    EXPECT_GE(static_cast<double>(at_loss[i - 1] - at_start[i - 1]), 16000.0 * elapsed / 2.0) << elapsed << " s";
    EXPECT_GE(sent, at_loss[i - 1]);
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
        std::this_thread::sleep_for(100ms);  // paces the fake source; nothing waits on it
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

// The waits an output chose between attempts at a busy mount, and when it
// logged each: 0.5 s while the output is in its first 5 s, then 2 s (both
// outputs are in a period of quick retries), never the 60 s of a mount that
// someone else holds for good.
void expect_busy_waits(const kb_test::CapturedLog& log, const Output& o, Clock::time_point started) {
  SCOPED_TRACE(o.handle.spec().target);
  const std::string& mount = o.handle.spec().request.mount;
  const std::vector<double> delays = logged_delays(log, mount);
  const std::vector<Clock::time_point> at = logged_delay_times(log, mount);
  ASSERT_EQ(delays.size(), at.size());
  int quick = 0, slow = 0;
  for (std::size_t k = 0; k < delays.size(); ++k) {
    const double since = std::chrono::duration<double>(at[k] - started).count();
    if (delays[k] == 0.5) {
      ++quick;
      EXPECT_EQ(slow, 0) << "a quick retry after the slower ones, at " << since << " s";
      // A second of slack for the thread's start and the log line on a busy machine.
      EXPECT_LT(since, 6.0) << "a quick retry after the first 5 s";
    } else {
      ++slow;
      EXPECT_EQ(delays[k], 2.0) << "attempt " << k << " at " << since << " s";
    }
    // Each attempt came its wait after the one before, by the output's own
    // clock; how much later the machine made it is not the point here.
    if (k > 0) {
      EXPECT_GE(at[k] - at[k - 1], std::chrono::duration<double>(delays[k - 1])) << k;
    }
  }
  // 5 s of 0.5 s waits make room for nine quick retries; two show the rule on
  // a busy machine.
  EXPECT_GE(quick, 2);
  EXPECT_GE(slow, 2);
}

TEST(IcecastOutputs, BusyMountsAreRetriedQuicklyAndTakenOverWhenFreed) {
  IcecastServer server;
  kb_test::CapturedLog log;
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
                   outputs[1].handle.status(false).state == SinkState::MountBusy; }, 30s));
  for (const auto& o : outputs) {
    EXPECT_FALSE(o.handle.is_connected());
    EXPECT_EQ(o.handle.connected_since(), std::nullopt);
    EXPECT_TRUE(o.handle.status(false).error_code.has_value());
  }
  // Until both have made two attempts at the slower pace.
  for (const auto& o : outputs) {
    const std::string& mount = o.handle.spec().request.mount;
    ASSERT_TRUE(kb_test::eventually(
        [&] {
          const auto delays = logged_delays(log, mount);
          return std::count(delays.begin(), delays.end(), 2.0) >= 2;
        },
        60s))
        << mount;
  }
  for (const auto& o : outputs) expect_busy_waits(log, o, started);

  // Freed, the mounts are taken over at the next retry: well before the 60 s
  // a held mount would wait.
  hold_backend.release();
  hold_profile.release();
  EXPECT_TRUE(kb_test::eventually([&] { return all_connected(outputs); }, 30s)) << server.error_log();
}

}  // namespace
}  // namespace sink_test
