#pragma once
// One stream output's thread and its handle. The thread connects, streams the
// MP3 frames the audio engine queues for it, reports its state through its
// `SinkShared`, waits when the mount is busy and reconnects after any failure
// with a jittered back-off, until it is stopped.
//
// The thread does blocking network I/O only. It takes none of the core's
// locks; the output's two small locks in `SinkShared` are ranked innermost
// (util/lock_order.hpp). A thread that cannot be joined in time (a connect or TLS
// handshake does not see the stop until its socket is registered) is given
// up: it owns everything it touches from then on (spec, transport, shared
// state, queue, logger) and ends by itself without reconnecting.

#include "api/profile.hpp"
#include "api/status.hpp"
#include "encoder/mp3frame.hpp"
#include "icecast/backoff.hpp"
#include "icecast/sink.hpp"
#include "icecast/transport.hpp"
#include "runtime/queue.hpp"
#include "util/signals.hpp"
#include "util/thread.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrun_broadcaster_core::icecast::sink {

using Clock = std::chrono::steady_clock;
using Frames = runtime::BoundedReceiver<encoder::mp3frame::Frame>;

// How far behind live audio an output may fall before it reconnects.
inline constexpr double kLatencyBudgetSeconds = 3.0;

// The description of one output, built by the core.
struct SinkSpec {
  std::string stream_name;
  std::string target;
  transport::SourceRequest request;
  // Names the output in the core's title bookkeeping.
  std::string key;
  std::optional<std::string> profile_id;
  std::optional<std::string> listen_url;
  // While ahead, a busy mount is retried every 2 s (outputs started to take
  // over the air from another device).
  std::optional<Clock::time_point> fast_retry_until;
  std::int64_t stream_id = 0;
  std::uint64_t fingerprint = 0;
  // Started while resuming on air: a busy mount is retried soon for 15 s.
  bool resume_grace = false;
  // None: a backend-managed output (its failures go through `classify`);
  // a kind: a server profile (through the probe and `diagnose`).
  std::optional<api::ServerKind> kind;
};

// The status record an output starts with.
api::SinkStatus initial_status(const SinkSpec& spec);

class SinkHandle {
public:
  // Starts the output's thread "sink-{stream_id}-{target}". When the system
  // refuses the thread the output stays without one, in the state error with
  // the code "spawn_failed" and the text "spawn sink thread: {reason}".
  static SinkHandle spawn(SinkSpec spec, std::shared_ptr<const transport::SourceTransport> transport,
                          std::shared_ptr<util::Signals> signals);

  SinkHandle(SinkHandle&&) noexcept = default;
  SinkHandle& operator=(SinkHandle&&) noexcept = default;
  // A handle dropped without `stop_all` leaves its thread to end on its own
  // once its queue has closed.
  ~SinkHandle() = default;

  // A copy of the status; with `live_bytes`, `bytes_sent` is the live count.
  api::SinkStatus status(bool live_bytes) const;
  bool is_connected() const;
  // The status's `since` (empty when it has none) while connected.
  std::optional<std::string> connected_since() const;
  // Asks the thread to end; does not wait.
  void signal_stop() { shared_->signal_stop(); }

  const SinkFeed& feed() const { return feed_; }
  const SinkSpec& spec() const { return spec_; }
  const std::shared_ptr<SinkShared>& shared() const { return shared_; }

private:
  friend void stop_all(std::vector<SinkHandle> handles);
  SinkHandle(SinkFeed feed, SinkSpec spec, std::shared_ptr<SinkShared> shared)
      : feed_(std::move(feed)), spec_(std::move(spec)), shared_(std::move(shared)) {}

  SinkFeed feed_;
  SinkSpec spec_;
  std::shared_ptr<SinkShared> shared_;
  std::optional<util::JoinHandle> thread_;
};

// The output's thread body: runs until `stop`, a closed queue or a stopped
// attempt, then records idle.
void run_sink(SinkSpec spec, std::shared_ptr<const transport::SourceTransport> transport,
              std::shared_ptr<SinkShared> shared, Frames frames);

// Waits `delay` or until `stop`, dropping whatever frames arrive meanwhile
// (checked at least every 100 ms), then empties the queue.
void wait(backoff::Seconds delay, Frames& frames, const SinkShared& shared);

// Stops every output first, then joins each thread for at most 3 s; a thread
// still running then is given up with a warning (its socket is shut down and
// it will not reconnect).
void stop_all(std::vector<SinkHandle> handles);

// A delay as a log shows it: seconds with their fraction, then "s"
// ("1.871268211s", "0.5s", "60s").
std::string duration_text(backoff::Seconds delay);

}  // namespace kestrun_broadcaster_core::icecast::sink
