#pragma once
// From an input device id to an open input, and the list of inputs offered
// to the user.
//
// Ids: none is the default input; "kestrun:tone" the development test tone
// (only with the development inputs on); "loopback:" and "app:" followed by a
// name capture what an output device or an application plays; anything else
// names an input device, whole and untrimmed. The names of `enumerate` are
// such ids, so whatever the user picks from the list opens here.
//
// Routes: whenever the sound server's socket exists, everything goes through
// the sound server and nothing falls back to the host layer; without a
// socket the host layer (ALSA) captures sound cards only.

#include "api/status.hpp"
#include "audio/capture_host.hpp"
#include "audio/input.hpp"
#include "runtime/ring.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrun_broadcaster_core::audio::capture {

inline constexpr std::string_view kToneId = "kestrun:tone";
inline constexpr std::uint32_t kToneRate = 48000;
inline constexpr std::size_t kToneRingSamples = 192000;

// A parsed input id. `name` borrows the id's text.
struct InputTarget {
  enum class Kind { Default, Tone, Device, Loopback, App };
  Kind kind = Kind::Default;
  std::string_view name;  // device, output device or application; empty otherwise
};

// The target an id names; "loopback:" or "app:" with only blanks after it is
// an error. Whether the tone may be opened is not decided here.
util::Result<InputTarget, std::string> parse_input_id(const std::optional<std::string>& id);

// The ways out of this module. `system()` gives the real ones; the engine's
// tests pass a fake host layer.
struct CaptureRoutes {
  AudioHost* host = nullptr;  // never null
  // Whether the sound server's socket can be located right now.
  std::function<bool()> server_socket;
  // The sound server's routes (audio/pulse_capture.hpp in `system()`). When
  // one is missing, a located socket leaves that job to the host layer.
  std::function<util::Result<OpenInput, std::string>(const InputTarget&)> server_open;
  std::function<util::Result<std::vector<api::InputDeviceInfo>, std::string>()> server_list;

  static CaptureRoutes system();
};

// Opens the input `id` names. Blocking (the host layer, the sound server);
// errors are the texts the input status shows.
util::Result<OpenInput, std::string> open_input(const std::optional<std::string>& id, bool dev_inputs);
util::Result<OpenInput, std::string> open_input_with(const std::optional<std::string>& id, bool dev_inputs,
                                                     const CaptureRoutes& routes);

// `open_input_with` over `routes`, in the shape the engine takes.
InputOpener make_opener(CaptureRoutes routes);

// Every target but the tone.
util::Result<OpenInput, std::string> open_platform(const InputTarget& target, const CaptureRoutes& routes);

// The test tone: 440 Hz at -12 dBFS, stereo at 48 kHz, written by the thread
// "tone-input" every 10 ms. Fails only when that thread cannot be started.
util::Result<OpenInput, std::string> open_tone();

// Opens one host-layer device at its default input configuration.
util::Result<OpenInput, std::string> open_host_input(AudioHost& host, const HostDevice& device);

// A host-layer device's name: its description's, else its display text.
std::string device_name(const HostDevice& device);

// The data and error callbacks of a host-layer stream delivering `format`:
// blocks are converted to 32-bit float and pushed as far as the ring has
// room (the newest samples are dropped), each block counts as a delivery,
// and stream errors other than re-routing, refused real-time scheduling and
// under- or over-runs mark the input failed.
std::pair<DataCallback, ErrorCallback> host_callbacks(SampleFormat format, runtime::RingProducer producer,
                                                      std::shared_ptr<InputHealth> health);

// The inputs offered to the user: the sound server's when it answers, else
// the host layer's (with each device's default configuration only when
// `probe_formats`), no name twice, then the tone when `dev_inputs`. Blocking;
// never fails (failures are logged and leave entries out).
std::vector<api::InputDeviceInfo> enumerate(bool dev_inputs, bool probe_formats);
std::vector<api::InputDeviceInfo> enumerate_with(bool dev_inputs, bool probe_formats, const CaptureRoutes& routes);

std::vector<std::string> list_device_names(std::vector<api::InputDeviceInfo> list);

}  // namespace kestrun_broadcaster_core::audio::capture
