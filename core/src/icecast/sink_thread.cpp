#include "icecast/sink_thread.hpp"

#include "icecast/classify.hpp"
#include "log/log.hpp"
#include "util/clock.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <string_view>
#include <thread>
#include <utility>

namespace kestrun_broadcaster_core::icecast::sink {

namespace {

using namespace std::chrono_literals;
using encoder::mp3frame::Frame;

constexpr const char* kTarget = "kestrun_broadcaster_core::icecast::sink";
const log::Target LOG{kTarget};

constexpr auto kFrameWait = 200ms;
// How long an output lets frames gather after a write before it sends again:
// well inside the 100 ms a frame may be held back.
constexpr auto kGather = 60ms;
constexpr auto kWaitSlice = 100ms;
constexpr auto kGrace = 15s;
constexpr auto kResetAfter = 10s;
constexpr auto kJoinLimit = 3s;

void drain(Frames& frames) {
  while (frames.try_recv()) {
  }
}

enum class Ended { Stopped, OverBudget, Lost };

struct Streamed {
  Ended how = Ended::Stopped;
  std::string error;  // Lost only
};

// Why a connection was lost, in words: a write that timed out means the
// server's buffers are full and it took nothing for the whole time-out, which
// the system's "Resource temporarily unavailable" does not say.
std::string lost_text(const transport::IoError& error) {
  if (error.code == EAGAIN || error.code == EWOULDBLOCK) {
    return fmt::format("the server accepted no data for {} s", transport::kSourceWriteTimeout.count());
  }
  return error.text;
}

// Writes queued frames to the open connection until it must end. Every frame
// that is ready goes out in one write; then the thread lets the next frames
// gather for `kGather` instead of waking for each one, so an output wakes and
// writes a few times a second rather than at the frame rate (about 38 a
// second at 44.1 kHz). No frame waits longer than `kGather` plus one write.
Streamed stream(transport::SourceConn& conn, Frames& frames, SinkShared& shared) {
  std::string batch;
  for (;;) {
    if (shared.stop.load(std::memory_order_acquire)) {
      conn.abort();
      return {Ended::Stopped, {}};
    }
    if (shared.over_budget.load(std::memory_order_acquire)) {
      conn.close();
      return {Ended::OverBudget, {}};
    }
    auto frame = frames.recv_for(kFrameWait);
    if (!frame) {
      if (frame.error() == runtime::RecvError::Closed) {
        conn.close();
        return {Ended::Stopped, {}};
      }
      continue;
    }
    batch.clear();
    for (;;) {
      batch.append(reinterpret_cast<const char*>(frame->data()), frame->size());
      frame = frames.try_recv();
      if (!frame) break;
    }
    auto written = conn.write_all(batch);
    if (written) written = conn.flush();
    if (!written) {
      if (shared.stop.load(std::memory_order_acquire)) {
        conn.abort();
        return {Ended::Stopped, {}};
      }
      conn.close();
      return {Ended::Lost, lost_text(written.error())};
    }
    shared.bytes_sent.fetch_add(batch.size(), std::memory_order_relaxed);
    std::this_thread::sleep_for(kGather);
  }
}

}  // namespace

std::string duration_text(backoff::Seconds delay) {
  const auto ns = static_cast<std::uint64_t>(std::llround(std::max(delay.count(), 0.0) * 1e9));
  std::string text = std::to_string(ns / 1'000'000'000);
  if (const std::uint64_t frac = ns % 1'000'000'000; frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text + "s";
}

api::SinkStatus initial_status(const SinkSpec& spec) {
  api::SinkStatus s;
  s.stream_id = spec.stream_id;
  s.stream_name = spec.stream_name;
  s.mount = spec.request.mount;
  s.bitrate = spec.request.bitrate;
  s.target = spec.target;
  s.state = api::SinkState::Connecting;
  s.since = util::rfc3339_now();
  s.profile_id = spec.profile_id;
  s.listen_url = spec.listen_url;
  return s;
}

void wait(backoff::Seconds delay, Frames& frames, const SinkShared& shared) {
  const auto due = Clock::now() + std::chrono::duration_cast<Clock::duration>(delay);
  for (;;) {
    if (shared.stop.load(std::memory_order_acquire)) break;
    const auto now = Clock::now();
    if (now >= due) break;
    const auto slice = std::min<Clock::duration>(due - now, kWaitSlice);
    auto got = frames.recv_for(slice);
    if (!got && got.error() == runtime::RecvError::Closed) std::this_thread::sleep_for(slice);
  }
  drain(frames);
}

void run_sink(SinkSpec spec, std::shared_ptr<const transport::SourceTransport> transport,
              std::shared_ptr<SinkShared> shared, Frames frames) {
  // The thread's own logger: it may outlive the file's objects when given up.
  const log::Target log{kTarget};
  util::Rng rng;
  auto last_drop = Clock::now();
  std::optional<Clock::time_point> grace_until;
  if (spec.resume_grace) grace_until = last_drop + kGrace;
  std::uint32_t failures = 0;
  const transport::Register reg = [&shared](int socket) { return shared->register_socket(socket); };

  for (bool first = true; !shared->stop.load(std::memory_order_acquire); first = false) {
    if (!first) shared->add_reconnect();
    shared->set_state(api::SinkState::Connecting, std::nullopt);
    auto opened = transport->open_detailed(spec.request, reg);
    if (shared->stop.load(std::memory_order_acquire)) {
      if (opened) opened->conn.abort();
      break;
    }

    if (opened) {
      drain(frames);
      shared->over_budget.store(false, std::memory_order_release);
      shared->connected.store(true, std::memory_order_release);
      shared->set_state(api::SinkState::Connected, std::nullopt);
      const auto began = Clock::now();
      const Streamed streamed = stream(opened->conn, frames, *shared);
      last_drop = Clock::now();
      shared->connected.store(false, std::memory_order_release);
      shared->clear_socket();
      drain(frames);
      // Stopped without `stop`: the queue closed, nobody feeds this output.
      if (shared->stop.load(std::memory_order_acquire) || streamed.how == Ended::Stopped) break;
      if (last_drop - began >= kResetAfter) failures = 0;
      const backoff::Seconds delay = backoff::next_delay(failures, rng);
      StateError error;
      switch (streamed.how) {
        case Ended::Stopped:
          break;
        case Ended::OverBudget:
          error = {"latency_budget",
                   fmt::format("over the {:.1f} s latency budget: reconnecting at live audio", kLatencyBudgetSeconds)};
          break;
        case Ended::Lost:
          grace_until = Clock::now() + kGrace;
          error = {"connection_lost", "connection lost: " + streamed.error};
          break;
      }
      log.warn("{} mount={} target={} retry_in={}", error.second, spec.request.mount, spec.target,
               duration_text(delay));
      shared->set_state(api::SinkState::Connecting, std::move(error));
      wait(delay, frames, *shared);
      continue;
    }

    const classify::ConnectError& failure = opened.error();
    if (failure.kind == classify::ConnectError::Kind::Stopped) break;
    shared->clear_socket();
    classify::Verdict verdict;
    if (!spec.kind) {
      verdict = classify::classify(failure);
    } else if (shared->stop.load(std::memory_order_acquire)) {
      verdict = classify::diagnose(failure, *spec.kind);
    } else {
      verdict = classify::diagnose(transport->probe(spec.request, failure), *spec.kind);
    }
    const backoff::Seconds delay =
        verdict.state == api::SinkState::MountBusy
            ? backoff::mount_busy_wait(Clock::now(), last_drop, grace_until, spec.fast_retry_until)
            : backoff::next_delay(failures, rng);
    log.debug("sink attempt failed mount={} target={} code={} retry_in={}", spec.request.mount, spec.target,
              verdict.code, duration_text(delay));
    shared->set_state(verdict.state, StateError{verdict.code, verdict.message});
    wait(delay, frames, *shared);
  }
  shared->clear_socket();
  shared->set_state(api::SinkState::Idle, std::nullopt);
}

SinkHandle SinkHandle::spawn(SinkSpec spec, std::shared_ptr<const transport::SourceTransport> transport,
                             std::shared_ptr<util::Signals> signals) {
  auto shared = std::make_shared<SinkShared>(std::move(signals), initial_status(spec));
  FrameQueue queue = make_frame_queue(spec.request.sample_rate, shared);
  SinkHandle handle(std::move(queue.feed), spec, shared);
  const std::string name = fmt::format("sink-{}-{}", spec.stream_id, spec.target);
  auto thread = util::spawn(name, [spec = std::move(spec), transport = std::move(transport), shared,
                                   frames = std::move(queue.frames)]() mutable {
    run_sink(std::move(spec), std::move(transport), std::move(shared), std::move(frames));
  });
  if (thread) {
    handle.thread_ = std::move(thread).value();
  } else {
    LOG.error("spawn sink thread failed: {} mount={} target={}", thread.error(), handle.spec_.request.mount,
              handle.spec_.target);
    shared->set_state(api::SinkState::Error, StateError{"spawn_failed", "spawn sink thread: " + thread.error()});
  }
  return handle;
}

api::SinkStatus SinkHandle::status(bool live_bytes) const {
  api::SinkStatus s = shared_->status();
  if (live_bytes) s.bytes_sent = shared_->bytes_sent.load(std::memory_order_relaxed);
  return s;
}

bool SinkHandle::is_connected() const { return shared_->status().state == api::SinkState::Connected; }

std::optional<std::string> SinkHandle::connected_since() const {
  api::SinkStatus s = shared_->status();
  if (s.state != api::SinkState::Connected) return std::nullopt;
  return s.since.value_or(std::string());
}

void stop_all(std::vector<SinkHandle> handles) {
  for (SinkHandle& h : handles) h.signal_stop();
  for (SinkHandle& h : handles) {
    if (!h.thread_) continue;
    util::JoinHandle thread = std::move(*h.thread_);
    h.thread_.reset();
    if (!util::join_timeout(std::move(thread), kJoinLimit)) {
      LOG.warn("sink thread did not exit in time (stopped, holds no mount) target={} mount={}", h.spec_.target,
               h.spec_.request.mount);
    }
  }
}

}  // namespace kestrun_broadcaster_core::icecast::sink
