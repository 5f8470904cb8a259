// An output's shared state and thread against loopback fakes: recorded
// states and change marks, the stop registration, live byte counts, a full
// queue, a closed queue, and stop_all with threads hung in a handshake, in a
// write and in a back-off wait.

#include "sink/sink_support.hpp"

#include "log/log.hpp"
#include "util/clock.hpp"
#include "util/lock.hpp"
#include "util/lock_order.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>

// send(2) calls made by the thread of the output named "sink-5-batch". Every
// send of this program passes through the definition below (the outputs'
// plain and TLS connections write with send), which counts that thread's
// calls and hands each call on unchanged.
static std::atomic<std::uint64_t> g_batch_sends{0};

extern "C" ssize_t send(int fd, const void* buf, size_t len, int flags) {
  using Send = ssize_t (*)(int, const void*, size_t, int);
  static const auto next = reinterpret_cast<Send>(dlsym(RTLD_NEXT, "send"));
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) == 0 && std::strcmp(name, "sink-5-batch") == 0) {
    g_batch_sends.fetch_add(1);
  }
  return next(fd, buf, len, flags);
}

namespace sink_test {
namespace {

using namespace std::chrono_literals;
using api::SinkState;
using kb::encoder::mp3frame::Frame;

TEST(SinkShared, SetStateMarksChangesOnceAndCountsConnections) {
  auto signals = std::make_shared<util::Signals>();
  api::SinkStatus initial;
  initial.state = SinkState::Connecting;
  initial.since = "2000-01-01T00:00:00Z";
  sink::SinkShared shared(signals, initial);
  signals->take_changed();

  struct Step {
    SinkState state;
    std::optional<sink::StateError> error;
    bool changed;
    bool logged;  // a change of state: stamped and logged
    std::uint64_t connections;  // Signals::sink_changes afterwards
  };
  const sink::StateError busy{"mount_busy", "the mount is in use"};
  const Step steps[] = {
      {SinkState::Connecting, std::nullopt, false, false, 0},  // same state, same (no) error
      {SinkState::Connected, std::nullopt, true, true, 1},
      {SinkState::Connected, std::nullopt, false, false, 1},
      {SinkState::Connecting, sink::StateError{"connection_lost", "connection lost: reset"}, true, true, 1},
      // Same state, another error: recorded and marked, not logged.
      {SinkState::Connecting, sink::StateError{"latency_budget", "over"}, true, false, 1},
      {SinkState::Connecting, std::nullopt, true, false, 1},
      {SinkState::MountBusy, busy, true, true, 1},
      {SinkState::MountBusy, busy, false, false, 1},
      {SinkState::Connected, std::nullopt, true, true, 2},
  };
  kb_test::CapturedLog log;
  const std::string before = util::rfc3339_now();
  std::size_t lines = 0;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    shared.set_state(s.state, s.error);
    const std::size_t now_lines = log.lines().size();
    const api::SinkStatus now = shared.status();
    EXPECT_EQ(signals->take_changed(), s.changed) << i;
    EXPECT_EQ(signals->sink_changes.load(), s.connections) << i;
    EXPECT_EQ(now.state, s.state) << i;
    EXPECT_EQ(now.error_code, s.error ? std::optional(s.error->first) : std::nullopt) << i;
    EXPECT_EQ(now.error, s.error ? std::optional(s.error->second) : std::nullopt) << i;
    EXPECT_EQ(now_lines - lines, s.logged ? 1u : 0u) << i;
    lines = now_lines;
  }
  EXPECT_TRUE(log.contains("sink state stream=0 mount= target= state=MountBusy error=\"the mount is in use\"", "info"));
  // Stamped at the first change: now, in whole seconds.
  const std::string since = *shared.status().since;
  EXPECT_GE(since, before);
  EXPECT_LE(since, util::rfc3339_now());
  EXPECT_EQ(since.size(), 20u);
  EXPECT_EQ(since.back(), 'Z');
}

TEST(SinkShared, SignalStopShutsTheRegisteredSocketAndRefusesLaterOnes) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  sink::SinkShared shared;
  shared.connected.store(true);
  ASSERT_TRUE(shared.register_socket(pair[0]));
  shared.signal_stop();
  EXPECT_TRUE(shared.stop.load());
  EXPECT_FALSE(shared.connected.load());
  // The duplicate was shut down: the connection itself is, both ways.
  char c = 0;
  EXPECT_EQ(::recv(pair[1], &c, 1, 0), 0);
  EXPECT_EQ(::recv(pair[0], &c, 1, MSG_DONTWAIT), 0);
  int again[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, again), 0);
  EXPECT_FALSE(shared.register_socket(again[0]));
  EXPECT_EQ(::send(again[0], "x", 1, MSG_NOSIGNAL), 1);  // left alone
  for (int fd : {pair[0], pair[1], again[0], again[1]}) ::close(fd);
}

TEST(SinkShared, ItsLocksComeLastInTheLockOrderWithNothingInside) {
  if (!util::kLockOrderChecked) GTEST_SKIP() << "the order is checked in debug and sanitizer builds";
  // The core reads an output under `sinks`, after `state`: allowed.
  sink::SinkShared shared;
  util::RankedMutex state(util::rank::kState);
  util::RankedMutex sinks(util::rank::kSinks);
  {
    auto a = util::lock(state);
    auto b = util::lock(sinks);
    EXPECT_EQ(shared.status().state, SinkState::Idle);
    shared.signal_stop();
  }
  // Under a leaf, either of its locks is out of order, and the check names it.
  util::RankedMutex leaf(util::rank::kSnapshotFile);
  EXPECT_DEATH(
      {
        auto held = util::lock(leaf);
        (void)shared.status();
      },
      "taking \"sink status\" while holding \"snapshot_file\"");
  EXPECT_DEATH(
      {
        auto held = util::lock(leaf);
        (void)shared.register_socket(0);
      },
      "taking \"sink guard\" while holding \"snapshot_file\"");
}

TEST(SinkWait, EndsSoonAfterAStopAndDropsWhatArrived) {
  auto shared = std::make_shared<sink::SinkShared>();
  auto queue = sink::make_frame_queue(kRate, shared);
  const Frame probe = Frame::copy_of(std::vector<std::uint8_t>(10, 1));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(queue.feed.try_send(probe));
  // The stop comes once the wait is under way: it has taken and dropped the
  // queued frames.
  Clock::time_point stopped_at{};
  std::thread stopper([&] {
    kb_test::eventually([&] { return probe.use_count() == 1; }, 30s);
    stopped_at = Clock::now();
    shared->signal_stop();
  });
  sink::wait(kb::icecast::backoff::Seconds(60), queue.frames, *shared);
  const auto returned_at = Clock::now();
  stopper.join();
  EXPECT_EQ(probe.use_count(), 1);
  ASSERT_NE(stopped_at, Clock::time_point{}) << "the wait returned before the stop";
  // A stop is looked at every 100 ms; ten seconds is slack for a busy
  // machine and still nothing like the 60 s the wait was for.
  EXPECT_LT(returned_at - stopped_at, 10s);
  EXPECT_FALSE(queue.frames.try_recv());
  // A plain wait lasts its delay, also on a closed queue.
  auto idle = std::make_shared<sink::SinkShared>();
  auto closed = sink::make_frame_queue(kRate, idle);
  { auto gone = std::move(closed.feed); }
  const auto t1 = Clock::now();
  sink::wait(kb::icecast::backoff::Seconds(0.25), closed.frames, *idle);
  EXPECT_GE(Clock::now() - t1, 250ms);
}

// Feeds made-up frames of `size` bytes into an output while it wants them.
class FrameFeeder {
public:
  FrameFeeder(sink::SinkFeed feed, std::size_t size, std::chrono::milliseconds every)
      : thread_([this, feed = std::move(feed), size, every] {
          const Frame frame = Frame::copy_of(std::vector<std::uint8_t>(size, 0x55));
          while (!stop_.load()) {
            if (feed.shared().connected.load()) {
              if (feed.try_send(frame)) {
                sent_.fetch_add(1);
              } else {
                refused_.fetch_add(1);
              }
            }
            std::this_thread::sleep_for(every);  // paces the fake producer; nothing waits on it
          }
        }) {}
  ~FrameFeeder() {
    stop_.store(true);
    thread_.join();
  }
  std::uint64_t sent() const { return sent_.load(); }
  // Frames the queue had no room for while the output was connected.
  std::uint64_t refused() const { return refused_.load(); }

private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> refused_{0};
  std::thread thread_;
};

TEST(SinkThread, StreamsFramesAndCountsLiveBytesOnlyWhenAsked) {
  FakeSourceServer server(FakeSourceServer::Mode::Reading);
  auto signals = std::make_shared<util::Signals>();
  auto handle = sink::SinkHandle::spawn(spec_for(request_for(server.port(), "/live"), "fake", 3), make_transport(),
                                        signals);
  EXPECT_EQ(handle.status(false).mount, "/live");
  EXPECT_EQ(handle.status(false).bitrate, 128u);
  ASSERT_TRUE(kb_test::eventually([&] { return handle.is_connected(); }));
  EXPECT_EQ(handle.connected_since(), handle.status(false).since);
  EXPECT_EQ(signals->sink_changes.load(), 1u);
  {
    FrameFeeder feeder(handle.feed(), 417, 5ms);
    ASSERT_TRUE(kb_test::eventually([&] { return feeder.sent() >= 100; }));
  }
  // Frames still queued go out with the output's next write.
  ASSERT_TRUE(kb_test::eventually([&] {
    const std::uint64_t sent = handle.status(true).bytes_sent;
    return sent >= 100u * 417 && server.bytes() == sent;
  }));
  EXPECT_EQ(handle.status(true).bytes_sent % 417, 0u);  // whole frames only
  EXPECT_EQ(handle.status(false).bytes_sent, 0u);
  auto shared = handle.shared();
  std::vector<sink::SinkHandle> all;
  all.push_back(std::move(handle));
  sink::stop_all(std::move(all));
  EXPECT_EQ(shared->status().state, SinkState::Idle);
  EXPECT_EQ(shared->status().reconnects, 0u);
  EXPECT_EQ(server.connections(), 1);
}

TEST(SinkThread, FramesThatAreReadyGoOutTogetherInOneWrite) {
  FakeSourceServer server(FakeSourceServer::Mode::Reading);
  auto handle = sink::SinkHandle::spawn(spec_for(request_for(server.port(), "/batch"), "batch", 5), make_transport(),
                                        std::make_shared<util::Signals>());
  ASSERT_TRUE(kb_test::eventually([&] { return handle.is_connected(); }));
  const std::uint64_t before = g_batch_sends.load();
  // Queued at once, as an encoder hands over what one pass made: one frame
  // per write would take 40 writes.
  constexpr int kFrames = 40;
  const Frame frame = Frame::copy_of(std::vector<std::uint8_t>(417, 0x55));
  for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(handle.feed().try_send(frame));
  // The server can read the bytes before the output's thread, back from its
  // write, counts them as sent.
  ASSERT_TRUE(kb_test::eventually([&] {
    return server.bytes() == kFrames * 417u && handle.status(true).bytes_sent == kFrames * 417u;
  }));
  EXPECT_LE(g_batch_sends.load() - before, kFrames / 4u);
  std::vector<sink::SinkHandle> all;
  all.push_back(std::move(handle));
  sink::stop_all(std::move(all));
}

TEST(SinkThread, AFullQueueReconnectsAtLiveAudioWithTheBudgetMessage) {
  kb_test::CapturedLog log;
  FakeSourceServer server(FakeSourceServer::Mode::Reading);
  auto handle = sink::SinkHandle::spawn(spec_for(request_for(server.port(), "/late"), "fake", 4), make_transport(),
                                        std::make_shared<util::Signals>());
  ASSERT_TRUE(kb_test::eventually([&] { return handle.is_connected(); }));
  // What the engine does when it finds the queue full.
  for (int i = 0; i < 20; ++i) (void)handle.feed().try_send(Frame::copy_of(std::vector<std::uint8_t>(100, 7)));
  handle.shared()->connected.store(false);
  handle.shared()->over_budget.store(true);
  ASSERT_TRUE(kb_test::eventually([&] { return handle.status(false).error_code.has_value(); }, 30s));
  const api::SinkStatus s = handle.status(false);
  const std::uint64_t sent = handle.status(true).bytes_sent;
  // Queued while it waits: stale by the time it is back.
  for (int i = 0; i < 20; ++i) (void)handle.feed().try_send(Frame::copy_of(std::vector<std::uint8_t>(100, 7)));
  EXPECT_EQ(s.state, SinkState::Connecting);
  EXPECT_EQ(s.error_code, "latency_budget");
  EXPECT_EQ(s.error, "over the 3.0 s latency budget: reconnecting at live audio");
  EXPECT_TRUE(log.contains("over the 3.0 s latency budget: reconnecting at live audio mount=/late target=fake retry_in=",
                           "warning"));
  const auto delays = logged_delays(log, "/late");
  ASSERT_EQ(delays.size(), 1u);
  EXPECT_GE(delays[0], 1.6);
  EXPECT_LE(delays[0], 2.4);
  // Back at live audio: the stale frames were dropped, the flag cleared.
  ASSERT_TRUE(kb_test::eventually([&] { return handle.is_connected(); }, 30s));
  EXPECT_FALSE(handle.shared()->over_budget.load());
  EXPECT_EQ(handle.status(false).reconnects, 1u);
  EXPECT_EQ(server.connections(), 2);
  // A fresh frame goes out first: the stale ones, had they been kept, would
  // have gone before it.
  ASSERT_TRUE(handle.feed().try_send(Frame::copy_of(std::vector<std::uint8_t>(333, 9))));
  ASSERT_TRUE(kb_test::eventually([&] { return handle.status(true).bytes_sent >= sent + 333; }, 30s));
  EXPECT_EQ(handle.status(true).bytes_sent, sent + 333);
  std::vector<sink::SinkHandle> all;
  all.push_back(std::move(handle));
  sink::stop_all(std::move(all));
}

bool thread_named(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) return true;
  }
  return false;
}

TEST(SinkThread, EndsIdleOnItsOwnWhenItsQueueCloses) {
  FakeSourceServer server(FakeSourceServer::Mode::Reading);
  std::shared_ptr<sink::SinkShared> shared;
  {
    auto handle = sink::SinkHandle::spawn(spec_for(request_for(server.port(), "/gone"), "orphan", 5),
                                          make_transport(), std::make_shared<util::Signals>());
    shared = handle.shared();
    ASSERT_TRUE(kb_test::eventually([&] { return handle.is_connected(); }));
    ASSERT_TRUE(thread_named("sink-5-orphan"));
  }  // the last feed goes with the handle
  EXPECT_TRUE(kb_test::eventually([&] { return !thread_named("sink-5-orphan"); }, 30s));
  EXPECT_EQ(shared->status().state, SinkState::Idle);
  EXPECT_FALSE(shared->stop.load());
  EXPECT_EQ(server.connections(), 1);
}

// Three outputs stuck in three ways: in a TLS handshake with a peer that
// never answers (the stop cannot reach it), in a write to a server that no
// longer reads, and in the back-off wait after a refused connection.
TEST(SinkThread, StopAllReturnsWithinItsBoundAndNamesTheThreadItLeaves) {
  kb_test::CapturedLog log;
  FakeSourceServer silent(FakeSourceServer::Mode::Silent);
  FakeSourceServer stuck(FakeSourceServer::Mode::NotReading);
  const std::uint16_t refused = kb_test::free_port();
  auto transport = make_transport();
  auto signals = std::make_shared<util::Signals>();

  auto tls_request = request_for(silent.port(), "/hung");
  tls_request.tls = true;
  auto write_request = request_for(stuck.port(), "/full");
  write_request.burst = 8192;
  std::vector<sink::SinkHandle> handles;
  handles.push_back(sink::SinkHandle::spawn(spec_for(write_request, "write", 2), transport, signals));
  handles.push_back(sink::SinkHandle::spawn(spec_for(request_for(refused, "/none"), "waiting", 3), transport, signals));
  std::vector<std::shared_ptr<sink::SinkShared>> shared;
  for (const auto& h : handles) shared.push_back(h.shared());

  FrameFeeder feeder(handles[0].feed(), 4000, 2ms);
  ASSERT_TRUE(kb_test::eventually([&] { return handles[1].status(false).state == SinkState::Unreachable; }));
  // The writer is blocked once its queue is full while connected: the output
  // thread no longer takes frames, so it sits in its write.
  ASSERT_TRUE(kb_test::eventually(
      [&] { return feeder.refused() > 0 && shared[0]->connected.load() && shared[0]->bytes_sent.load() > 0; }, 30s));
  // The handshake starts last, so the stop finds it in its first attempt
  // however long the writer took to fill up: its read time-out is 10 s.
  handles.push_back(sink::SinkHandle::spawn(spec_for(tls_request, "handshake", 1), transport, signals));
  shared.push_back(handles[2].shared());
  ASSERT_TRUE(kb_test::eventually([&] { return silent.spoken() == 1; }));  // in its handshake
  const int stuck_connections = stuck.connections();

  const auto t0 = Clock::now();
  sink::stop_all(std::move(handles));
  const auto took = Clock::now() - t0;
  // Within its bound: 3 s for the hung handshake, the others at once, and
  // slack for a busy machine while still short of the handshake's own 10 s
  // read time-out.
  EXPECT_LT(took, 3 * 3s);
  EXPECT_GE(took, 3s);  // the handshake thread was waited for, then given up
  EXPECT_TRUE(log.contains("sink thread did not exit in time (stopped, holds no mount) target=handshake mount=/hung",
                           "warning"));
  EXPECT_FALSE(log.contains("target=write mount=/full", "warning"));
  EXPECT_FALSE(log.contains("target=waiting mount=/none", "warning"));
  EXPECT_EQ(shared[0]->status().state, SinkState::Idle);
  EXPECT_EQ(shared[1]->status().state, SinkState::Idle);
  EXPECT_NE(shared[2]->status().state, SinkState::Idle);
  EXPECT_EQ(util::given_up_running(), 1u);

  // Left alone, the handshake thread ends when its read times out, without
  // another attempt; nothing stopped tries again.
  wait_for_given_up_threads();
  EXPECT_EQ(shared[2]->status().state, SinkState::Idle);
  EXPECT_EQ(shared[2]->status().reconnects, 0u);
  EXPECT_EQ(silent.connections(), 1);
  EXPECT_EQ(stuck.connections(), stuck_connections);
}

}  // namespace
}  // namespace sink_test
