#pragma once
// The audio host layer: our own small view of the system's sound-card API,
// used only when no sound server runs. Capture asks it for devices, their
// default input configuration and input streams; the real one sits on
// alsa-lib (audio/capture_alsa.hpp), and tests put a fake one in its place.
//
// A stream's callbacks run on the host layer's own capture thread. They must
// follow the real-time rule (docs/architecture.md): the host layer hands them
// its block and expects them back without waiting, logging or allocating.

#include "util/result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun_broadcaster_core::audio::capture {

// The sample formats a host layer may deliver. The 24-bit formats are held in
// 32 bits (signed ones sign-extended). `Other` covers what capture cannot
// convert (the DSD formats and anything exotic).
enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64, Other };

// Bytes of one sample as it arrives in a block (0 for `Other`).
constexpr std::size_t sample_bytes(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
    case SampleFormat::U8:
      return 1;
    case SampleFormat::I16:
    case SampleFormat::U16:
      return 2;
    case SampleFormat::I24:
    case SampleFormat::U24:
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32:
      return 4;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64:
      return 8;
    case SampleFormat::Other:
      return 0;
  }
  return 0;
}
// A short name for messages ("i16", "f32", ...).
std::string_view format_name(SampleFormat format);

struct StreamConfig {
  SampleFormat format = SampleFormat::F32;
  std::string format_text;  // the host layer's own name of the format
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

// One block handed to a data callback: `samples` interleaved samples of
// `format`, each `sample_bytes(format)` bytes, in host byte order.
struct SampleBlock {
  SampleFormat format = SampleFormat::F32;
  const void* data = nullptr;
  std::size_t samples = 0;
};

enum class StreamErrorKind {
  Rerouted,           // the system moved the stream to another device
  RealtimeRefused,    // real-time scheduling of the capture thread was refused
  Xrun,               // buffer under-run or over-run
  DeviceBusy,
  DeviceNotAvailable,  // disconnected
  HostUnavailable,
  InvalidInput,
  PermissionDenied,
  ResourceLimit,
  ConfigInvalidated,
  ConfigNotSupported,
  OperationNotSupported,
  Backend,  // an unclassified back-end error
  Other,
};

struct StreamError {
  StreamErrorKind kind = StreamErrorKind::Other;
  std::string_view text;  // valid during the callback only
};

using DataCallback = std::function<void(const SampleBlock&)>;
using ErrorCallback = std::function<void(const StreamError&)>;

class HostDevice {
public:
  virtual ~HostDevice() = default;
  // The device's name as the host layer describes it, or an error text.
  virtual util::Result<std::string, std::string> describe() const = 0;
  // A human text for the device when it cannot be described.
  virtual std::string display_text() const = 0;
  // The text form of the host layer's identifier, when it has one.
  virtual std::optional<std::string> id_text() const = 0;
  virtual bool supports_input() const = 0;
  // May open the device briefly to ask it.
  virtual util::Result<StreamConfig, std::string> default_input_config() const = 0;
};

// A built input stream. Destroying it stops the capture; no callback runs
// once the destructor has returned.
class HostStream {
public:
  virtual ~HostStream() = default;
  virtual util::Result<void, std::string> start() = 0;
};

struct StreamRequest {
  SampleFormat format = SampleFormat::F32;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::chrono::milliseconds timeout{5000};  // how long building may wait for the device
};

class AudioHost {
public:
  virtual ~AudioHost() = default;
  virtual std::string_view backend_name() const = 0;
  // Every device, in the host layer's order.
  virtual util::Result<std::vector<std::shared_ptr<HostDevice>>, std::string> devices() = 0;
  virtual std::shared_ptr<HostDevice> default_input_device() = 0;
  // The stream is built with the host's default buffer size.
  virtual util::Result<std::unique_ptr<HostStream>, std::string> build_input_stream(const HostDevice& device,
                                                                                    const StreamRequest& request,
                                                                                    DataCallback data,
                                                                                    ErrorCallback error) = 0;
};

}  // namespace kestrun_broadcaster_core::audio::capture
