#pragma once
// The sound server's client library for what the control connection does not
// do: record streams, which deliver audio continuously on the library's own
// thread ("pulse-client"). It connects to the same located socket as
// `Control`, by its "unix:" path and without autospawn, so the library's own
// discovery never reaches another server.
//
// A record stream's bytes go straight from that thread into one ring (one
// producer per ring) through an `F32leWriter`, and the time of arrival into
// an atomic stamp; the callback never waits for anyone.

#include "audio/input.hpp"
#include "audio/pulse_proto.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/ring.hpp"
#include "util/result.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrun_broadcaster_core::audio::pulse {

inline constexpr std::chrono::seconds kRecordTimeout{5};

class PulseClient;

// The parameters of one record stream (32-bit float little-endian always).
struct RecordParams {
  std::uint32_t rate = 48000;
  std::uint8_t channels = 2;
  std::vector<std::uint8_t> channel_map;  // protocol positions; empty: the library's default for the count
  std::uint32_t source_index = kInvalidIndex;
  std::optional<std::uint32_t> direct_on_input;  // record only this playback stream
  std::uint32_t max_length = 0;                  // bytes
  std::uint32_t fragment_size = 0;               // bytes
};

// Where a stream's audio goes: its ring, and the stamp that takes the
// milliseconds since `origin` at each arrival.
struct RecordTarget {
  runtime::RingProducer producer;
  std::shared_ptr<std::atomic<std::uint64_t>> stamp;
  std::chrono::steady_clock::time_point origin;
};

// A running record stream; dropping it closes the stream, after which its
// callback never runs again.
class RecordStream {
public:
  virtual ~RecordStream() = default;
};

// Connects the client under the name "Kestrun Broadcaster" to the located
// socket; "PulseAudio: {}" with the library's text on failure.
util::Result<std::shared_ptr<PulseClient>, std::string> connect_client();

// The parameters of a source capture and of one application tap.
RecordParams source_params(const SourceInfo& source);
RecordParams tap_params(std::uint32_t monitor_source, std::uint32_t sink_input);

// Opens a record stream and waits at most 5 s for the server's answer.
// Errors: "PulseAudio did not answer the record request", the library's text,
// or "PulseAudio changed the stream format to {}" (the stream is closed).
util::Result<std::unique_ptr<RecordStream>, std::string> start_record(const std::shared_ptr<PulseClient>& client,
                                                                      const RecordParams& params, RecordTarget target);

// Waits for an answer sent from the client's thread, asleep meanwhile; none
// when `limit` passes first (the caller then drops the request).
template <typename T>
std::optional<T> block_on_timeout(runtime::OneshotReceiver<T>& pending, std::chrono::milliseconds limit) {
  auto got = pending.recv_for(limit);
  if (!got) return std::nullopt;
  return std::move(got).value();
}

}  // namespace kestrun_broadcaster_core::audio::pulse
