/*
 * Starts the processing thread, passes commands to it and holds the status it reports back.
 * `start` builds the queue and the shared status, moves everything the thread needs into one
 * bundle and returns a handle that keeps the sending end. From then on control goes in through
 * `send`, while input state, statistics and switch outcomes come back through `EngineShared`,
 * where separate mutexes keep a reader of one from waiting on a writer of another. `shutdown`
 * queues its command behind those already sent, then joins.
 */
#include "audio/engine.hpp"

#include "audio/capture.hpp"
#include "audio/processor.hpp"
#include "log/log.hpp"
#include "util/lock.hpp"

#include <string_view>
#include <utility>

namespace kestrun_broadcaster_core::audio {

namespace {

const log::Target LOG{"kestrun_broadcaster_core::audio"};

// The name is used for the log line; a value outside the enumerators falls through to "None".
std::string_view state_name(api::InputState state) {
  switch (state) {
    case api::InputState::Ok:
      return "Ok";
    case api::InputState::Lost:
      return "Lost";
    case api::InputState::Opening:
      return "Opening";
    case api::InputState::None:
      return "None";
  }
  return "None";
}

}  // namespace

// Only the start of the text decides: "application not running: x" gives `app_not_running`, any
// other message, even an empty one, gives `device_unavailable`. Rewording that prefix where the
// message is made would change the code reported here.
std::optional<std::string> input_error_code(const std::optional<std::string>& message) {
  if (!message) return std::nullopt;
  if (std::string_view(*message).starts_with("application not running")) return std::string("app_not_running");
  return std::string("device_unavailable");
}

std::string lame_version() { return encoder::lame::lame_version(); }

EngineShared::EngineShared(std::shared_ptr<util::Signals> signals, std::optional<std::string> device)
    : signals_(std::move(signals)) {
  // Written without the lock, since no other thread can hold this object during construction.
  input_.device = std::move(device);
  input_.state = api::InputState::Opening;
}

void EngineShared::set_input(std::optional<std::string> device, api::InputState state,
                             std::optional<std::string> message) {
  const auto guard = util::lock(input_lock_);
  if (input_.device == device && input_.state == state && input_.error == message) return;
  // Only a change of state is logged and counted. A new error text while the state stays Lost
  // skips this branch but still updates the record and marks the snapshot below.
  if (input_.state != state) {
    LOG.info("input state device={} state={} error={}", device ? std::string_view(*device) : "default",
             state_name(state), message ? std::string_view(*message) : "");
    signals_->input_changes.fetch_add(1, std::memory_order_seq_cst);
  }
  // Derived before `message` is moved from below, and under the same lock, so a reader never sees
  // a code that belongs to another message.
  input_.error_code = input_error_code(message);
  input_.device = std::move(device);
  input_.state = state;
  input_.error = std::move(message);
  signals_->mark_changed();
}

api::InputStatus EngineShared::input_status() const {
  const auto guard = util::lock(input_lock_);
  return input_;
}

void EngineShared::store_stats(const api::Levels& levels) {
  const auto guard = util::lock(stats_lock_);
  stats_ = levels;
}

api::Levels EngineShared::stats() const {
  const auto guard = util::lock(stats_lock_);
  return stats_;
}

void EngineShared::add_outcome(SwitchOutcome outcome) {
  const auto guard = util::lock(outcomes_lock_);
  outcomes_.push_back(std::move(outcome));
}

std::vector<SwitchOutcome> EngineShared::take_outcomes() {
  const auto guard = util::lock(outcomes_lock_);
  // Swapping in an empty list under the lock hands each outcome out once; one added later waits
  // for the next call.
  return std::exchange(outcomes_, {});
}

AudioEngine::AudioEngine(runtime::Sender<EngineCmd> commands, std::shared_ptr<EngineShared> shared,
                         util::JoinHandle thread)
    : commands_(std::move(commands)),
      shared_(std::move(shared)),
      thread_lock_(std::make_unique<std::mutex>()),
      thread_(std::move(thread)) {}

util::Result<AudioEngine, std::string> AudioEngine::start(EngineSettings settings,
                                                          runtime::WatchSender<api::Levels> levels,
                                                          std::shared_ptr<util::Signals> signals) {
  return start(std::move(settings), std::move(levels), std::move(signals),
               capture::make_opener(capture::CaptureRoutes::system()));
}

util::Result<AudioEngine, std::string> AudioEngine::start(EngineSettings settings,
                                                          runtime::WatchSender<api::Levels> levels,
                                                          std::shared_ptr<util::Signals> signals,
                                                          capture::InputOpener opener) {
  auto [tx, rx] = runtime::channel<EngineCmd>();
  // Copies the device id, so this has to come before `settings` is moved into the bundle.
  auto shared = std::make_shared<EngineShared>(std::move(signals), settings.input_device);

  // The thread's body is a copyable function; what it moves in travels in
  // one shared bundle.
  struct Start {
    EngineSettings settings;
    std::shared_ptr<EngineShared> shared;
    runtime::WatchSender<api::Levels> levels;
    capture::InputOpener opener;
    runtime::Receiver<EngineCmd> commands;
  };
  auto start = std::make_shared<Start>(
      Start{std::move(settings), shared, std::move(levels), std::move(opener), std::move(rx)});
  auto thread = util::spawn("audio-processing", [start] {
    Processor processor(start->settings, start->shared, std::move(start->levels), std::move(start->opener));
    // Taken out of the bundle so that the receiver lives on this thread's stack and goes away when
    // the body returns.
    auto commands = std::move(start->commands);
    processor.run(commands);
  });
  if (!thread) {
    LOG.error("spawn audio thread: {}", thread.error());
    return util::err(std::string("spawn audio thread"));
  }
  return AudioEngine(std::move(tx), std::move(shared), std::move(thread).value());
}

void AudioEngine::send(EngineCmd cmd) {
  // Once the thread has ended the command is dropped: nobody is left to obey it.
  (void)commands_.send(std::move(cmd));
}

api::InputStatus AudioEngine::input_status() const { return shared_->input_status(); }

void AudioEngine::shutdown() {
  // A moved-from handle has no mutex left and nothing to stop.
  if (!thread_lock_) return;
  send(cmd::Shutdown{});
  std::optional<util::JoinHandle> thread;
  {
    const auto guard = util::lock(*thread_lock_);
    // Taking the thread out under the lock lets just one caller join it. The join itself happens
    // after the lock is released, so a concurrent second call finds nothing and returns without
    // waiting for the thread to end.
    thread = std::exchange(thread_, std::nullopt);
  }
  if (thread && thread->valid()) thread->join();
}

}  // namespace kestrun_broadcaster_core::audio
