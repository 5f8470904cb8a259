// The snapshot: how it is built from the core, with the output status lists
// of both modes, and the publisher task that rebuilds it after a change mark,
// mirrors it into "snapshot.json" and retries a failed save.

#include "core/core.hpp"
#include "core/snapshot_testing.hpp"

#include "json/codec.hpp"
#include "runtime/async.hpp"
#include "util/atomic_write.hpp"

#include <atomic>
#include <chrono>

namespace kestrun_broadcaster_core::core {

namespace {

using namespace std::chrono_literals;

// Turns the core's state and the live outputs into one api::Snapshot and publishes it from a
// polling coroutine. build_snapshot() holds the state lock while it fills the fields and picks the
// status list by mode; both list builders combine what running outputs report with entries for
// what is configured but not running. publisher_loop() reacts to a change mark by saving if needed
// and publishing, then looks after the save retry and the file on its own timers. Saves and file
// writes run on blocking threads and are awaited with no lock held by the coroutine.
constexpr auto kPublishPeriod = 100ms;
constexpr auto kFileWritePeriod = 2s;
// Measured from persist_failed_at but tested at the publish pace, so a retry starts roughly 1.0 to
// 1.1 s after the failure.
constexpr auto kPersistRetry = 1s;
constexpr const char* kSnapshotFile = "snapshot.json";

std::atomic<std::uint64_t> g_publisher_passes{0};

}  // namespace

// ---- output status lists ----------------------------------------------------------

std::vector<api::SinkStatus> standalone_sink_statuses(const std::vector<api::ServerProfile>& profiles,
                                                      const std::vector<api::SinkStatus>& statuses,
                                                      std::uint32_t engine_rate) {
  std::vector<api::SinkStatus> out;
  // Counts enabled profiles only: with the second of three disabled, the first and third get
  // stream_id 0 and 1.
  std::int64_t number = 0;
  for (const auto& p : profiles) {
    if (!p.enabled) continue;
    api::SinkStatus s;
    const api::SinkStatus* running = nullptr;
    for (const auto& r : statuses) {
      if (r.profile_id == p.id) {
        running = &r;
        break;
      }
    }
    if (running != nullptr) {
      s = *running;
    } else {
      s.state = api::SinkState::Idle;
      // Set before refused_status(), whose bit rate text reads it from the entry.
      s.bitrate = p.bitrate;
      if (const auto why = refusal_of(p, engine_rate)) s = refused_status(std::move(s), *why, p.format, engine_rate);
    }
    // From here on the profile's current values also overwrite those of a running output; what is
    // not set below stays as the output reported it.
    s.stream_id = number++;
    s.stream_name = p.name;
    s.target = p.name;
    switch (p.kind) {
      case api::ServerKind::Icecast:
        s.mount = p.mount;
        break;
      case api::ServerKind::Shoutcast1:
        s.mount.clear();
        break;
      case api::ServerKind::Shoutcast2:
        // A missing or zero stream id is shown as "#1", id 3 as "#3".
        s.mount = "#" + std::to_string(p.stream_id && *p.stream_id != 0 ? *p.stream_id : 1);
        break;
    }
    s.bitrate = p.bitrate;
    s.profile_id = p.id;
    s.listen_url = p.effective_listen_url();
    out.push_back(std::move(s));
  }
  return out;
}

// Running entries keep their place at the front, and a stream and target pair without one is
// appended. Two streams and two targets with one pair running give 1 + 3 = 4 entries.
std::vector<api::SinkStatus> config_sink_statuses(const backend::DeviceConfig& config,
                                                  std::vector<api::SinkStatus> running, std::uint32_t engine_rate) {
  // Fixed before the loops append to the same vector, so the search looks at running outputs and
  // not at entries added here.
  const std::size_t running_count = running.size();
  for (const auto& stream : config.streams) {
    for (const auto& target : config.targets) {
      bool present = false;
      for (std::size_t i = 0; i < running_count; ++i) {
        if (running[i].stream_id == stream.id && running[i].target == target.name) present = true;
      }
      if (present) continue;
      api::SinkStatus s;
      s.stream_id = stream.id;
      s.stream_name = stream.name;
      s.mount = stream.mount;
      s.bitrate = stream.bitrate;
      s.target = target.name;
      s.state = api::SinkState::Idle;
      if (const auto why = refusal_of(stream, engine_rate)) {
        s = refused_status(std::move(s), *why, stream.format, engine_rate);
      }
      running.push_back(std::move(s));
    }
  }
  return running;
}

// The caller holds the state lock; the sink lock is taken inside it. Without a configuration the
// running outputs are the whole list.
std::vector<api::SinkStatus> Core::sink_statuses(const State& st, bool live_counters) {
  std::vector<api::SinkStatus> out;
  {
    auto running = sinks.lock();
    for (const auto& h : *running) out.push_back(h.status(live_counters));
  }
  if (!st.persisted.config) return out;
  return config_sink_statuses(*st.persisted.config, std::move(out), st.engine_rate);
}

// ---- the snapshot -----------------------------------------------------------------

api::Snapshot Core::build_snapshot(bool live_counters) {
  api::Snapshot s;
  // Asked before the state lock is taken, so nobody waits for the state while the engine answers.
  s.input = engine.input_status();
  auto st = state.lock();
  const auto& p = st->persisted;
  const auto& role = p.role_state;
  s.app_version = options.app_version;
  // A log-in whose token cannot be read still counts as long as the device id is there; the
  // KeychainLocked warning below tells the two cases apart.
  s.logged_in = (st->device_token || st->token_unreadable) && p.device_id;
  s.radio = p.radio;
  s.device_id = p.device_id;
  s.device_name = options.device_name;
  s.backend = st->backend;
  s.role = st->role();
  // The role state's value belongs to the other mode, so stand-alone mode reports false whatever
  // is stored.
  s.local_stop = st->standalone() ? false : role.local_stop;
  s.desired_rev = role.desired_rev;
  s.applied_rev = role.applied_rev;
  s.gain_db = p.gain_db;
  if (role.transition) s.transition = api::TransitionStatus{role.transition->id, role.transition->state, role.transition->your_part};
  if (st->standalone()) {
    std::vector<api::SinkStatus> running;
    {
      auto list = sinks.lock();
      for (const auto& h : *list) running.push_back(h.status(live_counters));
    }
    s.sinks = standalone_sink_statuses(p.profiles, running, st->engine_rate);
  } else {
    s.sinks = sink_statuses(*st, live_counters);
  }
  if (p.config) {
    s.streams = api::StreamInfo::from_list(p.config->streams);
    // The backend's flag and format say nothing of the bit rate at the
    // engine's rate; the status list says which reason holds.
    for (std::size_t i = 0; i < s.streams.size(); ++i) {
      // Relies on from_list() giving one entry per configured stream in the same order. The flag
      // is only lowered here: a stream already unsupported stays so.
      if (!sendable(p.config->streams[i], st->engine_rate)) s.streams[i].supported = false;
    }
    s.targets = p.config->targets;
    s.config_version = p.config->config_version;
    s.channel = p.config->channel;
    s.channels = p.config->channels;
  }
  s.title = api::TitleStatus{st->title.current, st->title.source, p.manual_title,
                             p.nowplaying_file ? std::optional<std::string>(p.nowplaying_file->string()) : std::nullopt,
                             st->programme};
  s.update_required = st->update_required;
  s.last_error = st->last_error;
  s.go_on_air_blocker = st->go_on_air_blocker();
  s.busy = st->busy();
  if (st->secrets_notice) s.warnings.push_back(api::Warning{api::WarningCode::SecretsFile, *st->secrets_notice});
  if (p.config_notice && p.config) s.warnings.push_back(api::Warning{api::WarningCode::ConfigTrimmed, *p.config_notice});
  if (st->token_unreadable && p.device_id) {
    s.warnings.push_back(api::Warning{api::WarningCode::KeychainLocked,
                                      "the device token cannot be read now (" + *st->token_unreadable + ")"});
  }
  s.dev_inputs = options.dev_inputs;
  s.loudness = p.loudness;
  s.mode = p.mode;
  s.profiles = p.profiles;
  // Needs the finished status list, and not_sending_reason() below needs the result.
  for (const auto& sink : s.sinks) {
    if (sink.state == api::SinkState::Connected) s.sending = true;
  }
  s.not_sending_reason = st->not_sending_reason(s.sending);
  s.channel_pending = p.channel_pending;
  return s;
}

void Core::publish_snapshot() { (void)snapshot_tx.send_if_different(build_snapshot(false)); }

// ---- the publisher ----------------------------------------------------------------

std::uint64_t publisher_passes_for_testing() { return g_publisher_passes.load(std::memory_order_relaxed); }

// The task's own reference keeps the core alive until the loop sees shutting_down, which is tested
// once a pass and again before a save retry or a file write.
asio::awaitable<void> Core::publisher_loop(std::shared_ptr<Core> core) {
  using Clock = std::chrono::steady_clock;
  // One period in the past, so that the first pass may write the file at once.
  auto last_file_write = Clock::now() - kFileWritePeriod;
  for (;;) {
    if (core->shutting_down.load()) co_return;
    co_await runtime::sleep_for(kPublishPeriod);

    // The mark is taken before the build: a change made during the build marks again and is picked
    // up by the next pass.
    if (core->signals->take_changed()) {
      if (core->apply_input_outcomes()) {
        // Awaited, so the snapshot below is built after the save has ended.
        auto save = core->handle.spawn_blocking([core] { (void)core->persist(); });
        (void)co_await save.async_join();
      }
      core->publish_snapshot();
      core->nudge_take_ack();
    }
    g_publisher_passes.fetch_add(1, std::memory_order_relaxed);

    std::optional<Clock::time_point> failed_at;
    {
      // Copied out in a short scope, because the lock must not be held over the co_await below.
      auto st = core->state.lock();
      failed_at = st->persist_failed_at;
    }
    if (failed_at && Clock::now() - *failed_at >= kPersistRetry && !core->shutting_down.load()) {
      auto retry = core->handle.spawn_blocking([core] { (void)core->persist(); });
      (void)co_await retry.async_join();
    }

    if (Clock::now() - last_file_write < kFileWritePeriod) continue;
    // Moved on before the comparison and the write, so an unchanged text or a failed write also
    // waits a full 2 s for the next try.
    last_file_write = Clock::now();
    const api::Snapshot current = *core->snapshot_tx.borrow();
    std::string bytes = json::to_text(current);
    {
      // This lock has to end before the job is awaited, since the job takes the same one.
      auto written = core->snapshot_file.lock();
      if (*written == bytes) continue;
    }
    // Waited for off the workers, on a blocking thread.
    auto write = core->handle.spawn_blocking([core, bytes = std::move(bytes)] {
      auto written = core->snapshot_file.lock();
      // Tested again, as the shutdown may have begun while the job was waiting for a thread or for
      // the lock.
      if (core->shutting_down.load()) return;
      // Remembered only after success: a failed write leaves the old text, so the same snapshot
      // still differs and is tried again.
      if (util::atomic_write(core->options.data_dir / kSnapshotFile, bytes, false)) *written = bytes;
    });
    (void)co_await write.async_join();
  }
}

}  // namespace kestrun_broadcaster_core::core
