#pragma once
// What the audio engine holds of one stream output: the sending side of the
// output's bounded queue of MP3 frames and the state it shares with the
// output's thread and handle (icecast/sink_thread.hpp runs the thread).
//
// The engine offers each frame without waiting and only while `connected` is
// set. A full queue means the output has fallen about 3 s behind live audio:
// the engine then clears `connected` and sets `over_budget`, and the output
// thread reconnects at live audio, emptying its queue before it sets
// `connected` again. The frame queue's lock is the queue's own leaf lock; the
// engine never takes a lock the output thread holds while it sends.

#include "api/status.hpp"
#include "encoder/mp3frame.hpp"
#include "log/log.hpp"
#include "runtime/queue.hpp"
#include "util/lock_order.hpp"
#include "util/result.hpp"
#include "util/signals.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace kestrun_broadcaster_core::icecast::sink {

// An error code and its message, as a status carries them.
using StateError = std::pair<std::string, std::string>;

// The state shared between an output's thread, its handle and the audio
// engine. Its two locks are ranked innermost (util/lock_order.hpp): the core
// takes one under `sinks`, the output's thread alone, never the two together
// and never across I/O. The audio engine reads only the atomics.
class SinkShared {
public:
  explicit SinkShared(std::shared_ptr<util::Signals> signals = std::make_shared<util::Signals>(),
                      api::SinkStatus initial = {});
  SinkShared(const SinkShared&) = delete;
  SinkShared& operator=(const SinkShared&) = delete;
  ~SinkShared();

  // The core's change marks.
  const std::shared_ptr<util::Signals> signals;
  // Bytes written to servers since the output started, all connections
  // together; only ever added to.
  std::atomic<std::uint64_t> bytes_sent{0};
  // The output must end; only ever set.
  std::atomic<bool> stop{false};
  // The output is streaming and wants frames.
  std::atomic<bool> connected{false};
  // The engine found the queue full; cleared at the next connection.
  std::atomic<bool> over_budget{false};

  // A copy of the published status (its `bytes_sent` is the record's own 0).
  api::SinkStatus status() const;
  // Records a state; the output's thread is its only caller. A change of
  // state stamps `since`, is logged and, into connected, counts in
  // `Signals::sink_changes`; any change sets `Signals::changed`; the same
  // state with the same error changes nothing.
  void set_state(api::SinkState state, std::optional<StateError> error);
  // Counts one attempt after the first.
  void add_reconnect();

  // The stop registration of a connection attempt: false once the output is
  // stopped; otherwise keeps a duplicate of `socket` (replacing one kept
  // before) for `signal_stop` to shut down, and answers true.
  bool register_socket(int socket);
  // Closes and forgets the kept duplicate.
  void clear_socket();
  // Asks the thread to end without waiting: marks the output stopped, stops
  // the engine's sending at once and shuts the kept socket down, which ends a
  // blocked read or write of the thread on that connection.
  void signal_stop();

private:
  mutable util::RankedMutex status_lock_{util::rank::kSinkStatus};
  api::SinkStatus status_;

  struct Guarded {
    int socket = -1;  // the duplicate, or -1
    bool stopped = false;
  };
  util::RankedMutex guard_lock_{util::rank::kSinkGuard};
  Guarded guarded_;

  // Owned here rather than by the file, so a thread left running at exit
  // still has its logger when it records its last state.
  log::Target log_{"kestrun_broadcaster_core::icecast::sink"};
};

// Frames an output's queue holds: about 3 s of frames at the stream's sample
// rate (a frame is 1,152 samples, 576 below 32,000 Hz; the rate taken as at
// least 8,000 Hz), and never fewer than 8. 115 at 44,100 Hz, 125 at 48,000 Hz.
std::size_t frame_queue_capacity(std::uint32_t sample_rate);

// The engine's handle on one output. Copies share the queue and the flags; the
// output sees its queue close once every copy is gone.
class SinkFeed {
public:
  SinkFeed(runtime::BoundedSender<encoder::mp3frame::Frame> frames, std::shared_ptr<SinkShared> shared)
      : frames_(std::move(frames)), shared_(std::move(shared)) {}

  // Offers one frame without waiting. On a full queue or a gone receiver the
  // frame comes back in the error.
  util::Result<void, runtime::SendError<encoder::mp3frame::Frame>> try_send(encoder::mp3frame::Frame frame) const {
    return frames_.try_send(std::move(frame));
  }

  SinkShared& shared() const { return *shared_; }
  const std::shared_ptr<SinkShared>& shared_ptr() const { return shared_; }

private:
  // `try_send` only reads the handle, so a const feed may send.
  mutable runtime::BoundedSender<encoder::mp3frame::Frame> frames_;
  std::shared_ptr<SinkShared> shared_;
};

// A new output queue for a stream at `sample_rate`: the feed for the engine and
// the receiving side for the output thread.
struct FrameQueue {
  SinkFeed feed;
  runtime::BoundedReceiver<encoder::mp3frame::Frame> frames;
};
FrameQueue make_frame_queue(std::uint32_t sample_rate, std::shared_ptr<SinkShared> shared);

}  // namespace kestrun_broadcaster_core::icecast::sink
