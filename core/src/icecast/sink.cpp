#include "icecast/sink.hpp"

#include <algorithm>

namespace kestrun_broadcaster_core::icecast::sink {

std::size_t frame_queue_capacity(std::uint32_t sample_rate) {
  const std::uint64_t rate = std::max<std::uint32_t>(sample_rate, 8000);
  const std::uint64_t samples = sample_rate < 32000 ? 576 : 1152;
  // ceil(3 s / (samples / rate)) = ceil(3 * rate / samples), in integers.
  const std::uint64_t frames = (3 * rate + samples - 1) / samples;
  return static_cast<std::size_t>(std::max<std::uint64_t>(8, frames));
}

FrameQueue make_frame_queue(std::uint32_t sample_rate, std::shared_ptr<SinkShared> shared) {
  auto [tx, rx] = runtime::bounded_channel<encoder::mp3frame::Frame>(frame_queue_capacity(sample_rate));
  return FrameQueue{SinkFeed(std::move(tx), std::move(shared)), std::move(rx)};
}

}  // namespace kestrun_broadcaster_core::icecast::sink
