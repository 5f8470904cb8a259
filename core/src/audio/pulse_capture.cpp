/*
 * Opens PulseAudio sources, output monitors and single applications as capture inputs, and lists
 * what can be chosen. A target is resolved against a snapshot of the server's state; a source or
 * monitor is then recorded into the input's ring. An application instead gets one recording per
 * playing stream, each with its own ring, and a thread adds these together into the input's ring
 * while regularly matching them to the server's current streams. The health object joins both to
 * the processor: fresh data marks it alive, and a failure set on it makes the processor give the
 * input up.
 */
#include "audio/pulse_capture.hpp"

#include "log/log.hpp"
#include "runtime/signal.hpp"
#include "util/thread.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>

namespace kestrun_broadcaster_core::audio::pulse {

namespace {

const log::Target& target() {
  static const log::Target t("kestrun_broadcaster_core::audio::pulse");
  return t;
}

std::uint64_t ms_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  // The difference is signed and can be negative, which would become a huge number when converted,
  // so it is held at zero.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// Throws away `n` samples of a ring (popped through `dump`).
void discard(runtime::RingConsumer& ring, std::size_t n, std::span<float> dump) {
  while (n > 0) {
    // Works in pieces of the size of `dump`: 2500 samples through a 1024 buffer take pops of 1024,
    // 1024 and 452. An empty pop ends the loop even when fewer than `n` were there.
    const std::size_t got = ring.pop(dump.first(std::min(n, dump.size())));
    if (got == 0) break;
    n -= got;
  }
}

// Keeps a source capture running: the stream first, then the client go.
struct PulseCapture final : capture::Source::Live {
  // Must stay declared before `stream`: members are destroyed in reverse order, so the stream ends
  // while its client still exists.
  std::shared_ptr<PulseClient> client;
  std::unique_ptr<RecordStream> stream;
};

// Keeps "app-capture" running; dropping it stops the thread, wakes it from
// its sleep and waits for it to end.
struct AppCapture final : capture::Source::Live {
  std::shared_ptr<runtime::Event> stop = std::make_shared<runtime::Event>();
  util::JoinHandle thread;
  ~AppCapture() override {
    stop->set();
    // The object is created before its thread, so when the spawn fails it is destroyed with
    // nothing to join.
    if (thread.valid()) thread.join();
  }
};

// Body of "app-capture": mixes about every 10 ms and compares the taps with the server every
// kRescanEvery. It returns on `stop` or on the first failure, which it leaves in `health` for
// Processor::check_health() to find; it does not retry by itself.
void run_app_capture(AppMixer& mixer, Control& control, runtime::Event& stop, capture::InputHealth& health,
                     const std::string& app) {
  using Clock = std::chrono::steady_clock;
  auto next_rescan = Clock::now() + kRescanEvery;
  for (;;) {
    if (stop.is_set()) return;
    // Setting `stop` ends the sleep at once.
    (void)stop.wait_for(std::chrono::milliseconds(10));
    mixer.mix();
    if (Clock::now() < next_rescan) continue;
    // Counted from now rather than from the last due time, so a late rescan is not followed by a
    // burst of them.
    next_rescan = Clock::now() + kRescanEvery;
    auto state = control.state();
    if (!state) {
      health.fail(std::move(state).error());
      return;
    }
    if (!mixer.rescan(*state)) {
      health.fail(not_running_text(app));
      return;
    }
  }
}

}  // namespace

std::string not_running_text(std::string_view app) { return fmt::format("application not running: {}", app); }

util::Result<capture::OpenInput, std::string> open_source(const SourceInfo& source, const std::string& name) {
  KB_TRY(auto client, connect_client());
  const RecordParams params = source_params(source);
  // Room for two seconds of samples, but at least 8192: 48000 Hz stereo gives 2 * 48000 * 2 =
  // 192000.
  const std::size_t capacity = std::max<std::size_t>(8192, std::size_t{2} * params.rate * params.channels);
  auto ring = runtime::SampleRing::create(capacity);
  auto health = capture::InputHealth::create();
  // Counts the open itself as data, so the silence that may lose the input is measured from here
  // and the stream has time to deliver.
  health->mark_data();
  // The middle argument is an aliasing pointer: it points at the counter but owns the whole health
  // object, so the stream can go on writing the time even if the input is dropped first.
  RecordTarget target_of_stream{std::move(ring.producer),
                                std::shared_ptr<std::atomic<std::uint64_t>>(health, &health->last_data_ms),
                                health->start};
  auto stream = start_record(client, params, std::move(target_of_stream));
  if (!stream) return util::err(fmt::format("{}: {}", name, stream.error()));
  target().info("input opened (PulseAudio) device={} source={} sample_rate={} channels={}", name, lossy(source.name),
                params.rate, params.channels);
  auto live = std::make_unique<PulseCapture>();
  live->client = std::move(client);
  live->stream = std::move(stream).value();
  return capture::OpenInput(capture::Source::boxed(std::move(live)), name, std::move(ring.consumer), std::move(health),
                            params.rate, params.channels);
}

util::Result<capture::OpenInput, std::string> open_app(const std::string& app, Control control, const PaState& state) {
  // Checked before a second connection is made, so an application that is not running costs
  // nothing more.
  if (!state.app_running(app)) return util::err(not_running_text(app));
  auto ring = runtime::SampleRing::create(kAppRingSamples);
  auto health = capture::InputHealth::create();
  health->mark_data();
  // The common zero of all millisecond times in the mixer: every tap stamps its data relative to
  // it and mix_at() measures age from it, so all must be given the same value.
  const auto start = AppMixer::Clock::now();
  KB_TRY(auto client, connect_client());
  // The first rescan runs here, before the thread exists, so the taps are in place at its first
  // mix. Its result can be ignored because the same state has just shown the application running.
  auto mixer = std::make_shared<AppMixer>(std::move(client), app, std::move(ring.producer), health, start);
  (void)mixer->rescan(state);

  auto live = std::make_unique<AppCapture>();
  // The thread's closure owns the mixer and the control connection; a
  // std::function body must be copyable, so they ride in shared boxes.
  auto owned_control = std::make_shared<Control>(std::move(control));
  auto spawned = util::spawn("app-capture", [mixer, owned_control, stop = live->stop, health, app]() mutable {
    run_app_capture(*mixer, *owned_control, *stop, *health, app);
    // Ending closes every tap and the client, then the connection.
    mixer.reset();
    // Explicit, because otherwise the boxes would live as long as the closure and be freed in an
    // order not fixed here.
    owned_control.reset();
  });
  // The early return destroys `live`, whose thread is not valid yet, so its destructor does not
  // wait.
  if (!spawned) return util::err(fmt::format("spawn app-capture: {}", spawned.error()));
  live->thread = std::move(spawned).value();
  target().info("application capture opened (PulseAudio) app={}", app);
  // The name carries the same "app:" prefix as list_from_state(), so status and list agree.
  return capture::OpenInput(capture::Source::boxed(std::move(live)), "app:" + app, std::move(ring.consumer),
                            std::move(health), 48000, 2, true);
}

AppMixer::AppMixer(std::shared_ptr<PulseClient> client, std::string app, runtime::RingProducer out,
                   std::shared_ptr<capture::InputHealth> health, Clock::time_point start)
    : client_(std::move(client)),
      app_(std::move(app)),
      scratch_(kScratchSamples, 0.0f),
      start_(start),
      out_(std::move(out)),
      health_(std::move(health)) {}

// Adds the same number of samples from every live tap into one block. The shortest live tap sets
// that number, so streams stay in step and a late one holds the others back until it delivers or
// falls silent.
void AppMixer::mix_at(Clock::time_point now) {
  if (taps_.empty()) return;
  const std::uint64_t now_ms = ms_between(start_, now);
  std::size_t min_avail = scratch_.size();
  bool any_live = false;
  std::array<float, 1024> chunk;
  for (Tap& tap : taps_) {
    const std::size_t avail = tap.consumer.available();
    const std::uint64_t last = tap.last_ms->load(std::memory_order_relaxed);
    // A tap may stamp its data after `now` was taken; such a time counts as age zero instead of
    // wrapping round.
    const std::uint64_t age = now_ms > last ? now_ms - last : 0;
    tap.live = age < static_cast<std::uint64_t>(kTapSilence.count());
    if (tap.live) {
      any_live = true;
      min_avail = std::min(min_avail, avail);
    } else {
      // A silent tap is emptied so that its old samples are not mixed in when it comes back.
      discard(tap.consumer, avail, chunk);
    }
  }
  if (!any_live) return;
  // Kept even because the samples are interleaved stereo: with 961 ready, 960 are mixed. Bounding
  // by the free space of the output means no tap is read for samples that would not fit.
  const std::size_t n = std::min({min_avail & ~std::size_t{1}, scratch_.size(), out_.free_space() & ~std::size_t{1}});
  // Leaves the taps untouched and the input not marked as heard, so an application that delivers
  // nothing shows as silent.
  if (n == 0) return;
  std::fill_n(scratch_.begin(), n, 0.0f);
  for (Tap& tap : taps_) {
    if (!tap.live) continue;
    std::size_t at = 0;
    while (at < n) {
      const std::size_t got = tap.consumer.pop(std::span<float>(chunk.data(), std::min(chunk.size(), n - at)));
      if (got == 0) break;
      // A plain sum without scaling or limiting, so two samples of 0.75 and 0.5 leave here as
      // 1.25.
      for (std::size_t i = 0; i < got; ++i) scratch_[at + i] += chunk[i];
      at += got;
    }
    const std::size_t remaining = tap.consumer.available();
    if (remaining > kTapBacklogSamples) {
      // Drops the oldest samples of a tap that runs ahead of the others, so its delay cannot keep
      // growing. Rounding to even keeps left and right in place, which also needs
      // kTapBacklogSamples to be even.
      discard(tap.consumer, (remaining & ~std::size_t{1}) - kTapBacklogSamples, chunk);
    }
  }
  out_.push(std::span<const float>(scratch_.data(), n));
  health_->mark_data_at(now);
}

// Brings the taps in line with the application's current streams. False means only that the
// application is gone; streams that could not be tapped still give true and are tried again later.
bool AppMixer::rescan_at(const PaState& state, Clock::time_point now) {
  if (!state.app_running(app_)) return false;
  const std::vector<StreamKey> keys = state.app_streams(app_);
  const auto wanted = [&](const StreamKey& k) { return std::find(keys.begin(), keys.end(), k) != keys.end(); };
  // Dropping a tap also ends its recording stream, since the tap owns it.
  std::erase_if(taps_, [&](const Tap& t) { return !wanted(t.key); });
  // A stream that has gone loses its waiting time too, so if it reappears it is tapped at once.
  std::erase_if(retry_, [&](const Retry& r) { return !wanted(r.key); });
  for (const StreamKey& key : keys) {
    if (std::any_of(taps_.begin(), taps_.end(), [&](const Tap& t) { return t.key == key; })) continue;
    auto retry = std::find_if(retry_.begin(), retry_.end(), [&](const Retry& r) { return r.key == key; });
    if (retry != retry_.end() && now < retry->not_before) continue;
    // Stays as the error both when the sink is not in the snapshot and when it has no monitor;
    // add() replaces it otherwise.
    util::Result<void, std::string> tapped = util::err(std::string("its output device has no monitor"));
    auto sink = std::find_if(state.sinks.begin(), state.sinks.end(), [&](const SinkInfo& s) { return s.index == key.sink; });
    if (sink != state.sinks.end() && sink->monitor_source) tapped = add(key, *sink->monitor_source);
    if (tapped) {
      target().info("application stream tapped app={} sink_input={} sink={}", app_, key.sink_input, key.sink);
      if (retry != retry_.end()) retry_.erase(retry);
      continue;
    }
    // Only the first failure is logged. Later ones just push the next attempt back by kTapRetry,
    // which keeps a stream that cannot be tapped from filling the log.
    if (retry != retry_.end()) {
      retry->not_before = now + kTapRetry;
    } else {
      target().warn("could not tap an application stream (retrying): {} app={} sink_input={}", tapped.error(), app_,
                    key.sink_input);
      retry_.push_back(Retry{key, now + kTapRetry});
    }
  }
  return true;
}

util::Result<void, std::string> AppMixer::add(const StreamKey& key, std::uint32_t monitor_source) {
  if (!client_) return util::err(std::string("PulseAudio: not connected"));
  auto ring = runtime::SampleRing::create(kAppRingSamples);
  // Zero stands for `start_`, so a tap added well after the start is not live until its stream
  // delivers, and does not hold up the mix meanwhile.
  auto last_ms = std::make_shared<std::atomic<std::uint64_t>>(0);
  RecordTarget to{std::move(ring.producer), last_ms, start_};
  // On failure this returns before `taps_` is touched, so the list holds only taps with a running
  // stream.
  KB_TRY(auto stream, start_record(client_, tap_params(monitor_source, key.sink_input), std::move(to)));
  taps_.push_back(Tap{std::move(ring.consumer), std::move(last_ms), std::move(stream), key});
  return {};
}

util::Result<capture::OpenInput, std::string> server_open(const capture::InputTarget& t) {
  using Kind = capture::InputTarget::Kind;
  KB_TRY(auto control, Control::connect());
  KB_TRY(auto state, control.state());
  const std::string name(t.name);
  switch (t.kind) {
    case Kind::Default: {
      // Asked while the control connection is open. The block below moves it into a local that
      // ends at once, so it is closed before open_source() connects a client of its own; the next
      // two cases do the same.
      KB_TRY(auto source, control.default_source());
      { Control closed = std::move(control); }
      return open_source(source, label(source.description, source.name));
    }
    case Kind::Device: {
      { Control closed = std::move(control); }
      for (const SourceInfo& s : state.sources) {
        // Either the readable label or the server's own name matches, and with equal labels the
        // first source wins.
        if (label(s.description, s.name) == name || s.name == name) return open_source(s, label(s.description, s.name));
      }
      return util::err(fmt::format("input device \"{}\" not found", name));
    }
    case Kind::Loopback: {
      { Control closed = std::move(control); }
      auto sink = std::find_if(state.sinks.begin(), state.sinks.end(), [&](const SinkInfo& s) {
        return label(s.description, s.name) == name || s.name == name;
      });
      if (sink == state.sinks.end()) return util::err(fmt::format("output device \"{}\" not found", name));
      if (!sink->monitor_source) return util::err(fmt::format("output device \"{}\" has no monitor", name));
      // An output is recorded through its monitor, which is itself a source, so it is looked up by
      // index in the same snapshot and opened like any other source.
      auto monitor = std::find_if(state.sources.begin(), state.sources.end(),
                                  [&](const SourceInfo& s) { return s.index == *sink->monitor_source; });
      if (monitor == state.sources.end()) return util::err(fmt::format("the monitor of \"{}\" is gone", name));
      return open_source(*monitor, "loopback:" + label(sink->description, sink->name));
    }
    case Kind::App:
      // The only case that keeps the control connection, because the capture thread needs it for
      // its rescans.
      return open_app(name, std::move(control), state);
    case Kind::Tone:
      break;
  }
  return util::err(fmt::format("{} is only available with dev inputs enabled", capture::kToneId));
}

util::Result<std::vector<api::InputDeviceInfo>, std::string> server_list() {
  // Declared outside the block so that the connection is closed before the list is built.
  PaState state;
  {
    KB_TRY(auto control, Control::connect());
    KB_TRY(state, control.state());
  }
  return list_from_state(state);
}

std::vector<api::InputDeviceInfo> list_from_state(const PaState& state) {
  std::vector<api::InputDeviceInfo> out;
  const auto& server = state.server;
  for (const SourceInfo& s : state.sources) {
    // Monitors are left out here because the loop over the sinks lists them as loopbacks, under
    // the output's label.
    if (s.monitor_of_sink) continue;
    api::InputDeviceInfo e;
    e.name = label(s.description, s.name);
    e.is_default = server.default_source_name && *server.default_source_name == s.name;
    e.sample_rate = s.sample_spec.rate;
    e.channels = s.sample_spec.channels;
    e.kind = api::InputDeviceKind::Input;
    out.push_back(std::move(e));
  }
  for (const SinkInfo& s : state.sinks) {
    if (!s.monitor_source) continue;
    api::InputDeviceInfo e;
    e.name = "loopback:" + label(s.description, s.name);
    e.is_default = server.default_sink_name && *server.default_sink_name == s.name;
    e.sample_rate = s.sample_spec.rate;
    e.channels = s.sample_spec.channels;
    e.kind = api::InputDeviceKind::Loopback;
    out.push_back(std::move(e));
  }
  for (const SinkInputInfo& s : state.sink_inputs) {
    const auto id = app_identity(s.proplist);
    if (!id) continue;
    std::string name = "app:" + *id;
    // An application with several streams appears once, with the rate and channels of its first
    // stream: two streams of "player" give one "app:player".
    if (std::any_of(out.begin(), out.end(), [&](const api::InputDeviceInfo& e) { return e.name == name; })) continue;
    api::InputDeviceInfo e;
    e.name = std::move(name);
    e.sample_rate = s.sample_spec.rate;
    e.channels = s.sample_spec.channels;
    e.kind = api::InputDeviceKind::Application;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace kestrun_broadcaster_core::audio::pulse
