#pragma once
// What the audio engine holds of one stream output: the sending side of the
// output's bounded queue of MP3 frames and the flags it shares with the
// output's thread.
//
// The engine offers each frame without waiting and only while `connected` is
// set. A full queue means the output has fallen about 3 s behind live audio:
// the engine then clears `connected` and sets `over_budget`, and the output
// thread reconnects at live audio, emptying its queue before it sets
// `connected` again. The frame queue's lock is the queue's own leaf lock; the
// engine never takes a lock the output thread holds while it sends.

#include "encoder/mp3frame.hpp"
#include "runtime/queue.hpp"
#include "util/result.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace kestrun_broadcaster_core::icecast::sink {

// The state shared between an output's thread, its handle and the audio
// engine. Plain atomic flags: set and cleared as described above.
struct SinkShared {
  // The output is streaming and wants frames.
  std::atomic<bool> connected{false};
  // The engine found the queue full; cleared at the next connection.
  std::atomic<bool> over_budget{false};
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
