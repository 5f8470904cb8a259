/*
 * Drives live audio from an input to the encoded outputs on one thread, and hands every blocking
 * open to a second thread. Commands change the chain, the output groups or the wanted device; then
 * a pass takes finished opens, judges the input, gathers samples or silence into the chain's
 * block, encodes it and offers the frames. The two threads share no state but two queues: requests
 * carry a generation number out, and an answer counts only while that number is still the one in
 * flight. Input commands that meet a running command wait in a list, emptied as answers arrive.
 */
#include "audio/processor.hpp"

#include "log/log.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>
#include <utility>

namespace kestrun_broadcaster_core::audio {

namespace {

const log::Target LOG{"kestrun_broadcaster_core::audio"};

using namespace std::chrono_literals;

// Upper bound only: a command ends the wait early, so passes can follow each other faster than
// this and must work from the time that has passed.
constexpr auto kPassWait = 10ms;
constexpr auto kRetry = 2s;
// Exactly 2000 ms still counts as alive, since the test is a strict "greater than". Inputs marked
// silence tolerant are exempt and get generated silence after kTolerantSilence instead.
constexpr auto kSilentForLoss = 2000ms;
constexpr auto kTolerantSilence = 250ms;
// How long stopping lets "input-open" finish closing when no open is running.
constexpr auto kCloserJoin = 1000ms;

ChainSettings chain_settings(const EngineSettings& s) {
  ChainSettings c;
  c.rate = s.sample_rate;
  c.gain_db = s.gain_db;
  c.loudness_enabled = s.loudness.enabled;
  c.target_lufs = s.loudness.target_lufs;
  c.max_gain_db = s.loudness.max_gain_db;
  return c;
}

// The body of "input-open". It owns everything it uses, so it may outlive the
// processor when an open hangs past the end of the engine.
void run_opener(runtime::Receiver<detail::OpenerWork> work, runtime::Sender<detail::OpenDone> done,
                capture::InputOpener opener, bool dev_inputs, std::uint32_t rate, dsp::resample::Quality quality) {
  // Blocks for one piece of work, then drains whatever else is queued, so a burst costs a single
  // open. With opens 4, 5 and 6 waiting, 4 and 5 are answered as "superseded" and only 6 reaches
  // the opener.
  std::vector<detail::OpenerWork> batch;
  for (;;) {
    auto first = work.recv();
    if (!first) return;  // the processor is gone and every queued close has run
    batch.push_back(std::move(*first));
    for (auto more = work.try_recv(); more; more = work.try_recv()) batch.push_back(std::move(*more));

    std::optional<detail::OpenRequest> latest;
    for (auto& w : batch) {
      // Closing first frees a device the next open may want.
      if (w.close) {
        w.close->input.reset();
        w.close->converter.reset();
      }
      if (w.open) {
        // A skipped open is answered too, because the processor counts answers down in
        // `unanswered_` and would otherwise believe an open is still running.
        if (latest) (void)done.send(detail::OpenDone{latest->generation, {}, {}, "superseded", false, {}});
        latest = std::move(w.open);
      }
    }
    batch.clear();
    if (!latest) continue;

    detail::OpenDone result;
    result.generation = latest->generation;
    auto opened = opener(latest->device, dev_inputs);
    if (!opened) {
      result.error = std::move(opened).error();
    } else {
      // Lives only to the end of this branch, so when the converter cannot be built the device is
      // closed before the failure is reported.
      capture::OpenInput input = std::move(opened).value();
      // Copied ahead of the move below and set on both paths, so a converter failure can still
      // name the input that opened.
      result.input_name = input.name;
      auto converter = SignalChain::make_converter(input.sample_rate, rate, quality);
      if (!converter) {
        result.converter_failed = true;
        result.error = std::move(converter).error();
      } else {
        result.converter.emplace(std::move(converter).value());
        result.input.emplace(std::move(input));
      }
    }
    // When the processor has gone meanwhile the result is dropped here, on
    // this thread, which also closes its input.
    (void)done.send(std::move(result));
  }
}

}  // namespace

// Sets the first open due now, so the first pass requests the configured device like any reopen.
// `stats_start_` copies `next_open_`, which relies on `next_open_` being declared before it.
Processor::Processor(const EngineSettings& settings, std::shared_ptr<EngineShared> shared,
                     runtime::WatchSender<api::Levels> levels, capture::InputOpener opener)
    : shared_(std::move(shared)),
      levels_(std::move(levels)),
      opener_(std::move(opener)),
      chain_(chain_settings(settings)),
      rate_(settings.sample_rate),
      dev_inputs_(settings.dev_inputs),
      desired_device_(settings.input_device),
      next_open_(Clock::now()),
      stats_start_(next_open_) {
  raw_.reserve(SignalChain::kBufferRoom);
  frames_.reserve(64);
  held_.reserve(8);
}

// Covers a processor whose run() was not called or did not reach its end; after a normal run()
// this does nothing.
Processor::~Processor() {
  if (!stopped_) stop();
}

// Creates both queues and starts the thread that serves them. The members are filled only after
// the spawn succeeds, so an empty `opener_work_` is how request_open() and release() recognise
// that no thread can take their work.
bool Processor::start_opener() {
  auto [work_tx, work_rx] = runtime::channel<detail::OpenerWork>();
  auto [done_tx, done_rx] = runtime::channel<detail::OpenDone>();
  struct Bundle {
    runtime::Receiver<detail::OpenerWork> work;
    runtime::Sender<detail::OpenDone> done;
    capture::InputOpener opener;
  };
  auto bundle = std::make_shared<Bundle>(Bundle{std::move(work_rx), std::move(done_tx), opener_});
  // Plain copies are captured rather than `this`, since the thread may still be inside an open
  // after the processor is destroyed.
  const bool dev_inputs = dev_inputs_;
  const std::uint32_t rate = rate_;
  const auto quality = chain_.quality();
  auto thread = util::spawn("input-open", [bundle, dev_inputs, rate, quality] {
    // Taken out of the shared bundle so that the queue ends belong to the running call and close
    // when it returns, whatever copies of the closure remain.
    auto work = std::move(bundle->work);
    auto done = std::move(bundle->done);
    auto opener = std::move(bundle->opener);
    run_opener(std::move(work), std::move(done), std::move(opener), dev_inputs, rate, quality);
  });
  if (!thread) {
    LOG.error("could not start the input thread: {}", thread.error());
    return false;
  }
  opener_work_.emplace(std::move(work_tx));
  opener_done_.emplace(std::move(done_rx));
  opener_thread_.emplace(std::move(thread).value());
  return true;
}

void Processor::run(runtime::Receiver<EngineCmd>& commands) {
  thread_check_.bind_to_current_thread();
  for (;;) {
    bool go_on = true;
    // A timeout is neither a command nor `Closed`, so it falls through to the pass below; that is
    // what keeps audio moving when nobody sends commands.
    auto first = commands.recv_until(Clock::now() + kPassWait);
    if (first) {
      go_on = handle(std::move(*first));
      // Every command already queued is obeyed before audio is processed again.
      while (go_on) {
        auto more = commands.try_recv();
        if (!more) {
          // An empty queue only ends the draining, while a closed one ends the loop.
          go_on = more.error() != runtime::RecvError::Closed;
          break;
        }
        go_on = handle(std::move(*more));
      }
    } else if (first.error() == runtime::RecvError::Closed) {
      go_on = false;
    }
    // Nothing queued behind a `Shutdown` is obeyed, and no further pass runs after it.
    if (!go_on) break;
    pass(Clock::now());
  }
  stop();
}

bool Processor::handle(EngineCmd command) {
  thread_check_.check();
  return std::visit(
      [this](auto&& c) -> bool {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, cmd::SetGainDb>) {
          chain_.set_gain_db(c.gain_db);
        } else if constexpr (std::is_same_v<C, cmd::SetLoudness>) {
          chain_.set_loudness(c.target_lufs, c.max_gain_db, c.enabled);
        } else if constexpr (std::is_same_v<C, cmd::SetOutputs>) {
          groups_.clear();  // the old encoders close before the new ones take over
          groups_ = std::move(c.groups);
        } else if constexpr (std::is_same_v<C, cmd::RestartInput> || std::is_same_v<C, cmd::SetInputDevice>) {
          input_command(std::move(c));
        } else {
          // Makes the build fail when a new command type has no branch above, instead of treating
          // it as a shutdown.
          static_assert(std::is_same_v<C, cmd::Shutdown>);
          return false;
        }
        return true;
      },
      std::move(command));
}

// A reopen does not count, because a command may replace it: the newer generation makes its answer
// stale.
bool Processor::command_open_in_flight() const { return in_flight_ && in_flight_->purpose != Purpose::Reopen; }

void Processor::input_command(EngineCmd cmd) {
  // A non-empty `held_` also holds the command, so that it cannot overtake older ones. If a switch
  // to A is open, a switch to B and then a restart both wait; A's answer starts B, and the restart
  // waits on for B.
  if (command_open_in_flight() || !held_.empty()) {
    held_.push_back(std::move(cmd));
    return;
  }
  if (auto* sw = std::get_if<cmd::SetInputDevice>(&cmd)) {
    switch_input(std::move(sw->device), sw->persist);
  } else {
    restart();
  }
}

void Processor::restart() {
  LOG.info("audio engine restart");
  // The close goes into the same queue as the open requested below and ahead of it, so the device
  // is free before it is opened again.
  close_input();
  next_open_ = Clock::now();
  shared_->set_input(desired_device_, api::InputState::Opening, std::nullopt);
  // Opened here rather than by the next pass, so that commands behind it wait
  // for this open.
  request_open(Purpose::Restart, desired_device_, false);
}

// Leaves the current input playing while the new one opens; adopt() swaps them only on success. An
// empty `device` means the default input, and asking for the wanted device while its input is lost
// does start an open.
void Processor::switch_input(std::optional<std::string> device, bool persist) {
  if (device == desired_device_ && input_) {
    // Already open: nothing to reopen.
    shared_->add_outcome(SwitchOutcome{desired_device_, std::nullopt, persist});
    shared_->signals()->mark_changed();
    return;
  }
  request_open(Purpose::Switch, std::move(device), persist);
}

void Processor::run_held() {
  while (!held_.empty() && !command_open_in_flight()) {
    // Taken off the list before it runs. A switch to the device already open finishes at once
    // without an open, so the loop goes on to the next command; one that starts an open ends the
    // loop through the condition above.
    EngineCmd next = std::move(held_.front());
    held_.erase(held_.begin());
    if (auto* sw = std::get_if<cmd::SetInputDevice>(&next)) {
      switch_input(std::move(sw->device), sw->persist);
    } else {
      restart();
    }
  }
}

void Processor::pass(Clock::time_point now) {
  thread_check_.check();
  // Answers come first, so an input that has just opened is judged and read in this same pass.
  take_opens(now);
  if (input_) check_health(now);
  // Runs after the health check, but an input lost there has moved `next_open_` two seconds ahead,
  // so its reopen waits. Testing `in_flight_` keeps a slow open from being requested again on
  // every pass.
  if (!input_ && !in_flight_ && now >= next_open_) request_open(Purpose::Reopen, desired_device_, false);

  if (input_) {
    read_input(now);
  } else {
    fill_silence(now);
  }
  if (chain_.block_frames() > 0) {
    chain_.process();
    encode_and_send();
  }
  chain_.clear_block();
  publish_levels(now);
  if (!chain_.failures().empty() || chain_.failures_not_kept() > 0) chain_.log_failures();
}

void Processor::check_health(Clock::time_point now) {
  thread_check_.check();
  if (!input_) return;
  const capture::OpenInput& in = *input_;
  const auto silence = in.health->silence_at(now);
  std::optional<std::string> reason;
  // A reported failure wins over silence, and applies to silence tolerant inputs as well.
  if (in.health->has_failed()) {
    reason = in.health->first_error().value_or("input stream failed");
  } else if (silence > kSilentForLoss && !in.silence_tolerant) {
    // The silence is in milliseconds: 2300 gives "2.3 s".
    reason = fmt::format("no audio from the input for {:.1f} s", static_cast<double>(silence.count()) / 1000.0);
  }
  if (!reason) return;
  LOG.warn("input lost: {} device={}", *reason, in.name);
  // Settled before close_input(), after which `in` no longer refers to a live input. With no
  // wanted device set, the status names the input that was actually open.
  std::optional<std::string> device = desired_device_ ? desired_device_ : std::optional<std::string>(in.name);
  close_input();
  shared_->set_input(std::move(device), api::InputState::Lost, std::move(reason));
  next_open_ = now + kRetry;
}

void Processor::request_open(Purpose purpose, std::optional<std::string> device, bool persist) {
  // "input-open" starts with the first open, so that building a processor
  // starts nothing.
  if (!opener_tried_) {
    // Set before the attempt and not cleared again, so the thread is started at most once; if that
    // fails, later opens take the failing path below.
    opener_tried_ = true;
    start_opener();
  }
  ++generation_;
  // Overwriting the entry is what replaces a running reopen. `device` is copied here because the
  // message below moves it away.
  in_flight_ = InFlight{generation_, purpose, device, persist};
  if (opener_work_) {
    auto sent = opener_work_->send(detail::OpenerWork{detail::OpenRequest{generation_, std::move(device)}, {}});
    if (sent) {
      ++unanswered_;
      return;
    }
  }
  // No input thread: the open fails at once, and is retried like any other.
  const InFlight flight = *in_flight_;
  // Cleared so that this failed request neither holds back later input commands nor blocks the
  // next timed reopen.
  in_flight_.reset();
  detail::OpenDone done;
  done.generation = flight.generation;
  done.error = "the input thread is not running";
  complete(std::move(done), flight, Clock::now());
}

void Processor::take_opens(Clock::time_point now) {
  if (!opener_done_) return;
  for (auto got = opener_done_->try_recv(); got; got = opener_done_->try_recv()) {
    detail::OpenDone done = std::move(*got);
    // Counts every answer, including stale and superseded ones, to match the increment made for
    // every request sent.
    if (unanswered_ > 0) --unanswered_;
    if (!in_flight_ || done.generation != in_flight_->generation) {
      // A newer request replaced this one: its input goes unused.
      release(std::move(done.input), std::move(done.converter));
      continue;
    }
    // Copied, then cleared, before anything acts on it: run_held() may start the next open and
    // write a new entry here, which this same loop then matches against later answers.
    const InFlight flight = *in_flight_;
    in_flight_.reset();
    complete(std::move(done), flight, now);
    run_held();
  }
}

// Turns an answer into a new input, or into status "lost" with a retry in two seconds. Only a
// switch also records an outcome; a reopen or a restart reports through the status alone.
void Processor::complete(detail::OpenDone done, const InFlight& flight, Clock::time_point now) {
  const bool opened = done.input.has_value() && done.converter.has_value();
  if (flight.purpose != Purpose::Switch) {
    if (opened) {
      adopt(std::move(*done.input), std::move(*done.converter));
    } else if (done.converter_failed) {
      // Names the input that really opened, whereas a failed open below can only name the wanted
      // device.
      shared_->set_input(std::move(done.input_name), api::InputState::Lost, std::move(done.error));
      next_open_ = now + kRetry;
    } else {
      shared_->set_input(desired_device_, api::InputState::Lost, std::move(done.error));
      next_open_ = now + kRetry;
    }
    return;
  }

  std::optional<std::string> error;
  if (opened) {
    desired_device_ = flight.device;
    adopt(std::move(*done.input), std::move(*done.converter));
  } else if (done.converter_failed) {
    desired_device_ = flight.device;
    shared_->set_input(std::move(done.input_name), api::InputState::Lost, std::move(done.error));
    next_open_ = now + kRetry;
  } else {
    const std::string id = flight.device.value_or("default input");
    // Built while `done.error` is still intact, since the status update further down moves it
    // away.
    error = fmt::format("could not open {}: {}", id, done.error);
    // With an input running, `desired_device_` stays as it was, so the outcome names the device
    // still in use. Without one, the new device becomes the wanted one and is the one retried.
    if (input_) {
      LOG.warn("input switch to {} failed, keeping the current input: {}", util::cut_for_log(id), done.error);
    } else {
      desired_device_ = flight.device;
      shared_->set_input(flight.device, api::InputState::Lost, std::move(done.error));
      next_open_ = now + kRetry;
    }
  }
  shared_->add_outcome(SwitchOutcome{desired_device_, std::move(error), flight.persist});
  shared_->signals()->mark_changed();
}

void Processor::adopt(capture::OpenInput input, SignalChain::Converter converter) {
  SignalChain::Converter old_converter = chain_.install_converter(std::move(converter));
  shared_->set_input(input.name, api::InputState::Ok, std::nullopt);
  // The old input is moved out rather than overwritten, so its close happens on "input-open" and
  // cannot stall audio here.
  std::optional<capture::OpenInput> old_input = std::exchange(input_, std::nullopt);
  input_.emplace(std::move(input));
  release(std::move(old_input), std::move(old_converter));
  silence_clock_.reset();
}

// Leaves the converter in the chain; it is replaced when the next input is adopted.
void Processor::close_input() { release(std::exchange(input_, std::nullopt), std::nullopt); }

// Takes ownership of both. They are freed on "input-open" when the queue accepts them, otherwise
// on return, on the calling thread.
void Processor::release(std::optional<capture::OpenInput> input, std::optional<SignalChain::Converter> converter) {
  if (!input && !converter) return;
  if (opener_work_) {
    auto sent = opener_work_->send(
        detail::OpenerWork{std::nullopt, detail::CloseRequest{std::move(input), std::move(converter)}});
    if (sent) return;
  }
  // No input thread to hand them to: they go here.
}

void Processor::read_input(Clock::time_point now) {
  capture::OpenInput& in = *input_;
  // A channel count of zero would make the remainder below divide by zero.
  const std::size_t channels = in.channels == 0 ? 1 : in.channels;
  std::size_t available = in.consumer.available();
  // Only whole frames are taken: of 1001 stereo samples 1000 are read, and the odd one waits for
  // its partner.
  available -= available % channels;
  if (available == 0) {
    // Gaps of up to 250 ms add nothing, since late samples may still fill them. An input that is
    // not silence tolerant gets no silence here; after two seconds check_health() gives it up.
    if (in.silence_tolerant && in.health->silence_at(now) > kTolerantSilence) fill_silence(now);
    return;
  }
  silence_clock_.reset();
  if (raw_.size() < available) raw_.resize(available);
  const std::size_t got = in.consumer.pop(std::span<float>(raw_.data(), available));
  chain_.take_input(std::span<const float>(raw_.data(), got), in.channels);
}

void Processor::fill_silence(Clock::time_point now) {
  // The first call of a gap only starts the clock and yields nothing, so silence is owed from this
  // moment on.
  if (!silence_clock_) silence_clock_ = now;
  const double seconds = std::chrono::duration<double>(now - *silence_clock_).count();
  const double exact = seconds * static_cast<double>(rate_);
  if (exact < 1.0) return;
  // The clock then advances by exactly what was generated, not to `now`, so fractions carry over.
  // At 44100 Hz, 10.5 ms is 463.05: 463 are added and the 0.05 counts towards the next call. After
  // a stall of 3.5 s one second is added and the rest is dropped.
  const std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(exact), rate_);
  *silence_clock_ += std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(n) / static_cast<double>(rate_)));
  if (now - *silence_clock_ > 1s) silence_clock_ = now;  // a backlog beyond a second is dropped
  chain_.add_silence(static_cast<std::size_t>(n));
}

void Processor::encode_and_send() {
  for (OutputGroup& group : groups_) {
    frames_.clear();
    // Encoded once per group and shared by its feeds, so another listener on the same group costs
    // no further encoding.
    chain_.encode(group.encoder, frames_);
    for (const encoder::mp3frame::Frame& frame : frames_) {
      for (const icecast::sink::SinkFeed& feed : group.feeds) {
        icecast::sink::SinkShared& flags = feed.shared();
        // Read again for every frame, so a feed dropped below gets none of the frames left in this
        // pass.
        if (!flags.connected.load(std::memory_order_acquire)) continue;
        auto sent = feed.try_send(frame);
        if (!sent && sent.error().kind == runtime::SendFailure::Full) {
          // More than the queue behind live audio: the output reconnects at
          // live audio and gets nothing until then.
          flags.connected.store(false, std::memory_order_release);
          flags.over_budget.store(true, std::memory_order_release);
        }
      }
    }
  }
  frames_.clear();
}

void Processor::publish_levels(Clock::time_point now) {
  // Levels fall due by the chain's own count, while the statistics below go by the clock, about
  // once a second.
  if (chain_.levels_due()) levels_.send(chain_.take_levels());
  if (now - stats_start_ >= 1s) {
    stats_start_ = now;
    shared_->store_stats(chain_.take_stats());
  }
}

void Processor::stop() {
  if (stopped_) return;
  stopped_ = true;
  // Must come while `opener_work_` is still open, or the device would be closed on this thread.
  close_input();
  groups_.clear();
  shared_->set_input(desired_device_, api::InputState::None, std::nullopt);
  in_flight_.reset();
  held_.clear();
  // Closing the work queue ends "input-open" once the closes queued have run.
  // It is given a moment for those, but never waited for while an open may
  // still hang in it.
  const bool open_running = unanswered_ > 0;
  opener_work_.reset();
  opener_done_.reset();
  if (opener_thread_) {
    // The count also covers replaced opens not yet answered, any of which may hang, so it and not
    // `in_flight_` decides the wait.
    util::join_timeout(std::move(*opener_thread_), open_running ? std::chrono::milliseconds(0) : kCloserJoin);
    opener_thread_.reset();
  }
}

}  // namespace kestrun_broadcaster_core::audio
