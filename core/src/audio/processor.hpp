#pragma once
// The state and loop of the thread "audio-processing". Each pass of at most
// 10 ms it obeys the queued commands, judges the open input's health, reads
// what the capture side put into the input's ring (or generates silence in
// real time while there is none), runs the signal chain, encodes once per
// output group and offers every MP3 frame to every connected output without
// waiting, then publishes levels every 50 ms of audio.
//
// Inputs are opened and closed on a thread of their own, "input-open": a
// sound server or device that hangs in an open or a close would otherwise
// stop all audio, silence included, and starve every output. The processing
// thread asks for an open and keeps processing the current input (or
// silence) until the result arrives; one open runs at a time. The converter
// to the engine rate is built there too, and a replaced input and converter
// go back there to be freed.
//
// Input commands take effect strictly in the order sent: while the open of a
// switch or a restart is under way, later switches and restarts wait for its
// outcome (each switch's outcome is recorded), while gain, loudness and
// outputs, which do not touch the input, apply at once. Only the loop's own
// reopen of a lost input gives way to a command.

#include "audio/chain.hpp"
#include "audio/engine.hpp"
#include "audio/input.hpp"
#include "runtime/queue.hpp"
#include "runtime/watch.hpp"
#include "util/thread.hpp"
#include "util/use_check.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrun_broadcaster_core::audio {

namespace detail {

// Work for "input-open". Closes run before opens, and of the opens queued
// together only the last runs.
struct OpenRequest {
  std::uint64_t generation = 0;
  std::optional<std::string> device;
};
struct CloseRequest {
  std::optional<capture::OpenInput> input;
  std::optional<SignalChain::Converter> converter;
};
struct OpenerWork {
  std::optional<OpenRequest> open;
  std::optional<CloseRequest> close;
};

// What an open came to.
struct OpenDone {
  std::uint64_t generation = 0;
  std::optional<capture::OpenInput> input;
  std::optional<SignalChain::Converter> converter;
  // The open's error text, or the converter's ("resampler {}->{}: {}").
  std::string error;
  // The input opened but no converter could be built for it (it was closed).
  bool converter_failed = false;
  std::string input_name;
};

}  // namespace detail

class Processor {
public:
  using Clock = std::chrono::steady_clock;

  // Builds the processing state; opens nothing and starts no thread.
  Processor(const EngineSettings& settings, std::shared_ptr<EngineShared> shared,
            runtime::WatchSender<api::Levels> levels, capture::InputOpener opener);
  ~Processor();
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  // The loop; returns after `Shutdown` or once every command sender is gone,
  // having closed the input, dropped the groups and set the status "none".
  void run(runtime::Receiver<EngineCmd>& commands);

  // Inner steps, on the processing thread.
  // Applies one command; false for `Shutdown`.
  bool handle(EngineCmd cmd);
  // Declares the open input lost when it failed or has been silent too long.
  void check_health(Clock::time_point now);
  // One pass after the commands.
  void pass(Clock::time_point now);
  // Ends: closes the input, drops the groups, sets the status "none".
  void stop();

private:
  friend struct ProcessorTestAccess;  // defined by the tests alone

  enum class Purpose : std::uint8_t { Reopen, Switch, Restart };
  struct InFlight {
    std::uint64_t generation = 0;
    Purpose purpose = Purpose::Reopen;
    std::optional<std::string> device;
    bool persist = false;
  };

  bool start_opener();
  // The open of a switch or a restart is under way: later input commands wait.
  bool command_open_in_flight() const;
  // Applies a switch or restart, or holds it while a command's open runs.
  void input_command(EngineCmd cmd);
  void restart();
  void switch_input(std::optional<std::string> device, bool persist);
  // Applies the held input commands until one of them starts an open.
  void run_held();
  void request_open(Purpose purpose, std::optional<std::string> device, bool persist);
  void take_opens(Clock::time_point now);
  void complete(detail::OpenDone done, const InFlight& flight, Clock::time_point now);
  void adopt(capture::OpenInput input, SignalChain::Converter converter);
  void close_input();
  void release(std::optional<capture::OpenInput> input, std::optional<SignalChain::Converter> converter);
  void read_input(Clock::time_point now);
  void fill_silence(Clock::time_point now);
  void encode_and_send();
  void publish_levels(Clock::time_point now);

  std::shared_ptr<EngineShared> shared_;
  runtime::WatchSender<api::Levels> levels_;
  capture::InputOpener opener_;
  SignalChain chain_;
  std::uint32_t rate_;
  bool dev_inputs_;
  std::optional<capture::OpenInput> input_;
  std::vector<OutputGroup> groups_;
  std::vector<float> raw_;
  std::vector<encoder::mp3frame::Frame> frames_;
  std::optional<std::string> desired_device_;
  Clock::time_point next_open_;
  Clock::time_point stats_start_;
  std::optional<Clock::time_point> silence_clock_;

  // The "input-open" thread: requests out, results back.
  std::optional<runtime::Sender<detail::OpenerWork>> opener_work_;
  std::optional<runtime::Receiver<detail::OpenDone>> opener_done_;
  std::optional<util::JoinHandle> opener_thread_;
  std::uint64_t generation_ = 0;
  // Opens sent to "input-open" whose answer has not come back.
  std::uint64_t unanswered_ = 0;
  std::optional<InFlight> in_flight_;
  // Switches and restarts waiting for the open in flight, oldest first.
  std::vector<EngineCmd> held_;
  bool opener_tried_ = false;
  bool stopped_ = false;

  util::OneThreadCheck thread_check_{"audio::Processor"};
};

}  // namespace kestrun_broadcaster_core::audio
