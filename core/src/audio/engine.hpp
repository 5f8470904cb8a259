#pragma once
// The audio engine as the rest of the program sees it: the commands it takes,
// the settings it starts with, the output groups it encodes for, the status it
// shares, and `AudioEngine`, the handle that starts the thread
// "audio-processing", sends it commands and stops it.
//
// Data flows one way: commands in through an unbounded queue; levels out
// through a single-value channel every 50 ms of processed audio; the input
// status, switch outcomes and one-second statistics out through
// `EngineShared`; MP3 frames out through each stream output's own queue. The
// processing thread never takes a lock of the core.

#include "api/status.hpp"
#include "audio/input.hpp"
#include "encoder/lame.hpp"
#include "icecast/sink.hpp"
#include "runtime/queue.hpp"
#include "runtime/watch.hpp"
#include "util/result.hpp"
#include "util/signals.hpp"
#include "util/thread.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kestrun_broadcaster_core::audio {

struct EngineSettings {
  // The device id to keep open; none is the default input.
  std::optional<std::string> input_device;
  api::LoudnessStatus loudness;
  float gain_db = 0.0f;
  // The engine rate: every input is converted to it, every encoder runs at it.
  std::uint32_t sample_rate = 44100;
  // Whether the development inputs (the test tone) may be opened.
  bool dev_inputs = false;
};

// One MP3 encoder (one bit rate) and the stream outputs it feeds. Dropping it
// closes the encoder and releases the feeds.
struct OutputGroup {
  encoder::lame::Mp3Encoder encoder;
  std::vector<icecast::sink::SinkFeed> feeds;
};

namespace cmd {
// Switch the input, keeping the current one when the new one fails.
struct SetInputDevice {
  std::optional<std::string> device;
  bool persist = false;
};
// New gain target in dB, clamped to -30..+20.
struct SetGainDb {
  float gain_db = 0.0f;
};
// New leveller target and limit; switching it on or off resets its gain.
struct SetLoudness {
  float target_lufs = -16.0f;
  float max_gain_db = 12.0f;
  bool enabled = false;
};
// Replaces every output group; an empty list stops all encoding.
struct SetOutputs {
  std::vector<OutputGroup> groups;
};
// Closes the input and reopens it at once.
struct RestartInput {};
// Ends the thread.
struct Shutdown {};
}  // namespace cmd

// One command to the processing thread; the alternatives in this order.
using EngineCmd =
    std::variant<cmd::SetInputDevice, cmd::SetGainDb, cmd::SetLoudness, cmd::SetOutputs, cmd::RestartInput, cmd::Shutdown>;

// What one input switch came to, recorded when its open has completed.
struct SwitchOutcome {
  // The device the engine keeps trying to hold after the switch.
  std::optional<std::string> device;
  // None when the switch worked, else "could not open {}: {}".
  std::optional<std::string> error;
  bool persist = false;
  bool operator==(const SwitchOutcome&) const = default;
};

// The status shared by the handle, the processing thread and the core. Each
// mutex is a leaf, held only for a copy or a swap.
class EngineShared {
public:
  EngineShared(std::shared_ptr<util::Signals> signals, std::optional<std::string> device);

  // The one writer of the input status (the processing thread). Does nothing
  // when device, state and message are all unchanged; counts and logs a
  // change of state; marks the snapshot changed on every change.
  void set_input(std::optional<std::string> device, api::InputState state, std::optional<std::string> message);
  api::InputStatus input_status() const;

  void store_stats(const api::Levels& levels);
  api::Levels stats() const;

  void add_outcome(SwitchOutcome outcome);
  // Takes every outcome recorded so far, leaving none.
  std::vector<SwitchOutcome> take_outcomes();

  const std::shared_ptr<util::Signals>& signals() const { return signals_; }

private:
  std::shared_ptr<util::Signals> signals_;
  mutable std::mutex input_lock_;
  api::InputStatus input_;
  mutable std::mutex stats_lock_;
  api::Levels stats_;
  std::mutex outcomes_lock_;
  std::vector<SwitchOutcome> outcomes_;
};

// The error code an input status carries for a message.
std::optional<std::string> input_error_code(const std::optional<std::string>& message);

// LAME's version text, for the start banner.
std::string lame_version();

// The handle on the running engine, owned by the core.
class AudioEngine {
public:
  // Starts "audio-processing" (and its helper thread "input-open", which
  // opens inputs through `opener`). Returns at once; fails with
  // "spawn audio thread" when the system refuses the thread.
  static util::Result<AudioEngine, std::string> start(EngineSettings settings,
                                                      runtime::WatchSender<api::Levels> levels,
                                                      std::shared_ptr<util::Signals> signals,
                                                      capture::InputOpener opener);
  // As above, opening inputs on this machine's sound server, host layer and
  // development inputs.
  static util::Result<AudioEngine, std::string> start(EngineSettings settings,
                                                      runtime::WatchSender<api::Levels> levels,
                                                      std::shared_ptr<util::Signals> signals);

  AudioEngine(AudioEngine&&) noexcept = default;
  AudioEngine& operator=(AudioEngine&&) noexcept = default;
  // Dropping the handle closes the command queue, which ends the thread; it
  // is not joined here.
  ~AudioEngine() = default;

  // Enqueues without waiting; dropped silently once the thread has ended.
  void send(EngineCmd cmd);
  api::InputStatus input_status() const;
  const std::shared_ptr<EngineShared>& shared() const { return shared_; }
  // Sends `Shutdown` and joins the thread; a second call returns at once.
  void shutdown();

private:
  AudioEngine(runtime::Sender<EngineCmd> commands, std::shared_ptr<EngineShared> shared, util::JoinHandle thread);

  runtime::Sender<EngineCmd> commands_;
  std::shared_ptr<EngineShared> shared_;
  std::unique_ptr<std::mutex> thread_lock_;
  std::optional<util::JoinHandle> thread_;
};

}  // namespace kestrun_broadcaster_core::audio
