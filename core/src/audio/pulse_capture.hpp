#pragma once
// Inputs through the sound server: one source recorded as it is (a sound
// card, or the monitor of an output device for "loopback:"), or what one
// application plays ("app:"), mixed from one record stream per playback
// stream by the thread "app-capture".
//
// The mixer: the client's thread fills one ring per tap; "app-capture" sums
// the live taps every 10 ms into the input's ring and looks at the server's
// state once a second to tap new streams and drop vanished ones. A tap that
// has delivered nothing for 250 ms is silent: its backlog is thrown away and
// it is left out of the sum, so one paused stream never holds the others.

#include "audio/capture.hpp"
#include "audio/input.hpp"
#include "audio/pulse_client.hpp"
#include "audio/pulse_control.hpp"
#include "audio/pulse_proto.hpp"
#include "runtime/ring.hpp"
#include "util/result.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kestrun_broadcaster_core::audio::pulse {

inline constexpr std::size_t kAppRingSamples = 192000;
inline constexpr std::size_t kScratchSamples = 96000;
inline constexpr std::size_t kTapBacklogSamples = 28800;  // 300 ms of 48 kHz stereo
inline constexpr std::chrono::milliseconds kTapSilence{250};
inline constexpr std::chrono::seconds kRescanEvery{1};
inline constexpr std::chrono::seconds kTapRetry{2};

// Records `source` unchanged; the input is called `name`.
util::Result<capture::OpenInput, std::string> open_source(const SourceInfo& source, const std::string& name);

// Captures what `app` plays; `control` (from which `state` was just read)
// goes to "app-capture", which polls the server with it.
util::Result<capture::OpenInput, std::string> open_app(const std::string& app, Control control, const PaState& state);

// The text of an application that is not running.
std::string not_running_text(std::string_view app);

class AppMixer {
public:
  using Clock = std::chrono::steady_clock;

  AppMixer(std::shared_ptr<PulseClient> client, std::string app, runtime::RingProducer out,
           std::shared_ptr<capture::InputHealth> health, Clock::time_point start);
  AppMixer(AppMixer&&) noexcept = default;
  AppMixer& operator=(AppMixer&&) noexcept = default;

  // One mixing pass; never blocks, never allocates.
  void mix() { mix_at(Clock::now()); }
  void mix_at(Clock::time_point now);
  // False when the application no longer runs; otherwise taps its new
  // streams and drops the vanished ones (blocks while a tap opens).
  bool rescan(const PaState& state) { return rescan_at(state, Clock::now()); }
  bool rescan_at(const PaState& state, Clock::time_point now);

  std::size_t tap_count() const { return taps_.size(); }

private:
  friend struct AppMixerTestAccess;

  struct Tap {
    runtime::RingConsumer consumer;
    std::shared_ptr<std::atomic<std::uint64_t>> last_ms;
    std::unique_ptr<RecordStream> stream;
    StreamKey key;
    bool live = false;  // in the current pass
  };
  struct Retry {
    StreamKey key;
    Clock::time_point not_before;
  };

  util::Result<void, std::string> add(const StreamKey& key, std::uint32_t monitor_source);

  std::shared_ptr<PulseClient> client_;
  std::string app_;
  std::vector<Tap> taps_;
  std::vector<Retry> retry_;
  std::vector<float> scratch_;
  Clock::time_point start_;
  runtime::RingProducer out_;
  std::shared_ptr<capture::InputHealth> health_;
};

// The sound server's routes of the capture module: an input target opened
// through the server, and the server's entries of the device list.
util::Result<capture::OpenInput, std::string> server_open(const capture::InputTarget& target);
util::Result<std::vector<api::InputDeviceInfo>, std::string> server_list();
// The list's entries from one state (sources, loopbacks, applications).
std::vector<api::InputDeviceInfo> list_from_state(const PaState& state);

}  // namespace kestrun_broadcaster_core::audio::pulse
