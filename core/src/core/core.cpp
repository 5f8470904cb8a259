// The core's life: its start (the state, secrets and clients read and built,
// the loops spawned), the save of the persisted state, and the orderly
// shutdown.

#include "core/core.hpp"

#include "core/devices.hpp"
#include "core/titles.hpp"

#include "encoder/lame.hpp"
#include "log/log.hpp"
#include "util/atomic_write.hpp"
#include "util/text.hpp"
#include "util/version.hpp"

#include <asio/co_spawn.hpp>

#include <algorithm>
#include <exception>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

namespace kestrun_broadcaster_core::core {

namespace {

const log::Target LOG{"kestrun_broadcaster_core::core"};

bool older_than_required(const std::optional<backend::DeviceConfig>& config, const std::string& app_version) {
  if (!config || !config->min_app_version) return false;
  const auto required = util::parse_version(*config->min_app_version);
  const auto mine = util::parse_version(app_version);
  if (!required || !mine) return false;
  return *mine < *required;
}

// Logs the end of a loop that failed; a loop cut off by the shutdown is quiet.
asio::awaitable<void> run_loop(const char* name, Core::Loop loop, std::shared_ptr<Core> core) {
  try {
    co_await loop(core);
  } catch (const std::exception& e) {
    if (!core->shutting_down.load()) LOG.error("{} ended: {}", name, e.what());
  } catch (...) {
    if (!core->shutting_down.load()) LOG.error("{} ended: unknown failure", name);
  }
}

}  // namespace

// Everything `start` builds, handed to the `Core` in one piece.
struct Core::Parts {
  api::CoreOptions options;
  runtime::Runtime runtime;
  State state;
  audio::AudioEngine engine;
  backend::BackendClient backend;
  HttpClient http;
  std::shared_ptr<const icecast::transport::SourceTransport> transport;
  secrets::SecretStore secrets;
  runtime::WatchSender<api::Snapshot> snapshot_tx;
  runtime::WatchReceiver<api::Levels> levels_rx;
  std::shared_ptr<util::Signals> signals;
  control::LockFile lock_file;
  std::uint32_t sample_rate;
};

namespace {

// The state's rules judge what may be sent at the rate the engine runs at,
// which is the core's and never changes after the start.
State with_engine_rate(State st, std::uint32_t sample_rate) {
  st.engine_rate = sample_rate;
  return st;
}

}  // namespace

Core::Core(Parts p)
    : options(std::move(p.options)),
      runtime(rank::kRuntime, std::nullopt),
      handle(p.runtime.handle()),
      state(rank::kState, with_engine_rate(std::move(p.state), p.sample_rate)),
      sinks(rank::kSinks),
      engine(std::move(p.engine)),
      backend(std::move(p.backend)),
      http(std::move(p.http)),
      transport(std::move(p.transport)),
      secrets(rank::kSecrets, std::move(p.secrets)),
      snapshot_tx(std::move(p.snapshot_tx)),
      levels_rx(std::move(p.levels_rx)),
      signals(std::move(p.signals)),
      title_changes(std::make_shared<std::atomic<std::uint64_t>>(0)),
      snapshot_file(rank::kSnapshotFile),
      inhibitor(rank::kInhibitor),
      lock_file(rank::kLockFile, std::move(p.lock_file)),
      persist_lock(rank::kPersist, options.data_dir),
      sample_rate(p.sample_rate) {
  runtime.unshared().emplace(std::move(p.runtime));
}

Core::~Core() = default;

util::Result<std::shared_ptr<Core>, api::CoreError> Core::start(api::CoreOptions options) {
  // 1. The backend URL, without surrounding white space or trailing "/".
  options.backend_url = api::normalize_backend_url(options.backend_url);

  // 2. The instance lock.
  auto locked = control::acquire_lock(options.data_dir);
  if (!locked) return util::err(std::move(locked).error());
  control::LockFile lock_file = std::move(locked).value();
  // Temporary files of writers that died before their rename: with the lock
  // held no other core writes here, and the state and secrets are read next.
  util::remove_stale_temp_files(options.data_dir);

  // 3. OpenSSL needs no provider installed. 4. Trust.
  auto tls = icecast::tls::TlsContext::create(options.extra_ca);
  if (!tls) return util::err(api::CoreError::other(std::move(tls).error()));

  // 5. The state. The file object loads it here and stays with the core: it
  // remembers a file it could not read nor move aside, which no save may replace.
  persist::StateFile file(options.data_dir);
  persist::PersistedState loaded = file.load();
  if (!loaded.mode && loaded.device_id) loaded.mode = api::Mode::Kestrun;
  State st;
  st.saved_applied_rev = loaded.role_state.applied_rev;
  st.saved_role = loaded.role_state.role;
  st.saved_local_stop = loaded.role_state.local_stop;

  // 6. Secrets.
  secrets::SecretStore store = secrets::SecretStore::open(options.data_dir);

  // 7. A login cached for another backend starts logged out, keeping the
  // user's local settings. The file keeps it until the next save.
  if (loaded.device_id && (!loaded.backend_url || *loaded.backend_url != options.backend_url)) {
    LOG.warn("cached login belongs to another backend; starting logged out cached={} current={}",
             loaded.backend_url.value_or(std::string()), options.backend_url);
    persist::PersistedState fresh;
    fresh.manual_title = loaded.manual_title;
    fresh.nowplaying_file = loaded.nowplaying_file;
    fresh.loudness = loaded.loudness;
    fresh.keep_local_settings(loaded);
    loaded = std::move(fresh);
  }
  st.persisted = std::move(loaded);
  // A configuration saved by an older version met none of today's limits:
  // cleaned as a fetched one is, or dropped (and fetched whole again) when
  // an identifier in it could not be kept. Saved again once the core runs.
  const auto as_saved = std::make_tuple(st.persisted.config, st.persisted.config_notice, st.persisted.radio);
  if (auto& saved = st.persisted.config) {
    if (auto fault = backend::identifier_fault(*saved)) {
      LOG.warn("the saved configuration is dropped: {}", *fault);
      saved.reset();
      st.persisted.config_notice.reset();
    } else {
      // What was taken out when it was fetched still holds, with anything
      // today's limits take out on top.
      st.persisted.config_notice = Core::merge_notices(st.persisted.config_notice, Core::clean_config(*saved, st.persisted.config_notice));
    }
  }
  if (st.persisted.radio) (void)backend::clean_name(st.persisted.radio->name);
  const bool cleaned =
      as_saved != std::make_tuple(st.persisted.config, st.persisted.config_notice, st.persisted.radio);
  const auto& persisted = st.persisted;

  // 8. Profile passwords.
  for (const auto& profile : persisted.profiles) {
    if (auto password = store.get(std::string(secrets::kProfilePasswordPrefix) + profile.id)) {
      st.profile_passwords.emplace(profile.id, std::move(*password));
    }
  }
  // 9, 10. Device token and source password.
  if (persisted.device_id) {
    // A keychain that cannot give the token now (locked) keeps the log-in:
    // the token is read again later, and asking for a new log-in would
    // leave the old device behind.
    auto token = store.lookup(secrets::kDeviceToken);
    if (token.kind == secrets::SecretLookup::Kind::Found) {
      st.device_token = std::move(token.text);
    } else if (token.kind == secrets::SecretLookup::Kind::Unreadable) {
      LOG.warn("device token cannot be read now: {}; keeping the log-in", token.text);
      st.token_unreadable = std::move(token.text);
    } else {
      LOG.warn("device token missing from the keychain: log in again");
    }
  }
  // A stored token that could break a request head is never sent: the
  // device stays logged in but must log in again.
  if (st.device_token && (st.device_token->empty() || !util::is_header_safe(*st.device_token))) {
    LOG.warn("the stored device token cannot be used (it holds a control character): log in again");
    st.device_token.reset();
  }
  if (persisted.config) st.source_password = store.get(secrets::kSourcePassword);

  // 11. Whether this version may go on air.
  st.update_required = older_than_required(persisted.config, options.app_version);

  // 12. The run time.
  auto rt = runtime::Runtime::multi_thread(2, "kestrun-core");
  if (!rt) return util::err(api::CoreError::other("runtime: " + rt.error()));

  // 13-15. Change marks, the levels channel and the engine rate.
  auto signals = std::make_shared<util::Signals>();
  auto [levels_tx, levels_rx] = runtime::watch(api::Levels{});
  const std::uint32_t sample_rate = persisted.config ? persisted.config->audio.sample_rate : backend::kDefaultSampleRate;

  // 17. The backend client. 18. The HTTP client for title updates. Both come
  // before the engine, so that a refused one leaves no audio thread behind.
  const std::string user_agent = "KestrunBroadcaster/" + options.app_version;
  auto client = backend::BackendClient::create(options.backend_url, user_agent, *tls);
  if (!client) return util::err(api::CoreError::other(std::move(client).error()));
  auto http = HttpClient::create(user_agent, *tls);
  if (!http) return util::err(api::CoreError::other("http client: " + http.error()));

  // 16. The audio engine.
  audio::EngineSettings settings;
  settings.input_device = persisted.input_device;
  settings.loudness = persisted.loudness;
  settings.gain_db = persisted.gain_db;
  settings.sample_rate = sample_rate;
  settings.dev_inputs = options.dev_inputs;
  auto started = audio::AudioEngine::start(settings, std::move(levels_tx), signals);
  if (!started) return util::err(api::CoreError::other(std::move(started).error()));
  audio::AudioEngine engine = std::move(started).value();

  // 19. The source connector of every output.
  auto transport = std::make_shared<icecast::transport::SourceTransport>(*tls);

  // 20-22. Title, the secrets notice, the backend's status.
  if (persisted.nowplaying_file) st.title.watcher = new_watcher(*persisted.nowplaying_file);
  st.secrets_notice = store.warning();
  st.backend.url = options.backend_url;

  // 23. The core.
  auto [snapshot_tx, placeholder_rx] = runtime::watch(api::Snapshot{});
  (void)placeholder_rx;
  Parts parts{std::move(options),          std::move(rt).value(),  std::move(st),
              std::move(engine),           std::move(client).value(), std::move(http).value(),
              std::move(transport),        std::move(store),       std::move(snapshot_tx),
              std::move(levels_rx),        std::move(signals),     std::move(lock_file),
              sample_rate};
  std::shared_ptr<Core> core(new Core(std::move(parts)));
  core->persist_lock.unshared() = std::move(file);
  if (cleaned) (void)core->persist();

  // 24, 25.
  const auto notice = core->state.unshared().secrets_notice;
  if (notice) LOG.warn("{}", *notice);
  LOG.info("core started version={} backend={} data_dir={} lame={}", core->options.app_version,
           core->options.backend_url, core->options.data_dir, encoder::lame::lame_version());
  if (core->backend.refused()) {
    LOG.warn("{}: log-in and the radio backend stay unavailable, stand-alone mode works backend={}",
             backend::kHttpsRequired, core->options.backend_url);
  }

  // 26, 27. The first snapshot, then its publisher.
  core->publish_snapshot();
  core->spawn("snapshot publisher", &Core::publisher_loop);

  // 28. Broadcasting again when the station was on air.
  core->resume();

  // The other loops see the outputs the resume started: no heartbeat, title
  // or request runs against a half-resumed core.
  core->spawn("heartbeat", &Core::heartbeat_loop);
  core->spawn("title loop", &title_loop);
  core->spawn("control loop", &Core::control_loop);
  core->spawn("devices", &devices_loop);

  // 30.
  return core;
}

void Core::spawn(const char* name, Loop loop) {
  // The task's result is not awaited: it runs detached.
  (void)handle.spawn(run_loop(name, loop, shared_from_this()));
}

util::Result<void, api::CoreError> Core::persist() {
  auto file = persist_lock.lock();
  std::optional<std::string> bytes;
  std::error_code encode_error;
  std::uint64_t applied_rev = 0;
  api::Role role = api::Role::Standby;
  bool local_stop = false;
  {
    auto st = state.lock();
    auto encoded = st->persisted.to_bytes();
    if (encoded) {
      bytes = std::move(encoded).value();
    } else {
      encode_error = encoded.error();
    }
    applied_rev = st->persisted.role_state.applied_rev;
    role = st->persisted.role_state.role;
    local_stop = st->persisted.role_state.local_stop;
  }
  // The file is written with `state` free: only the persist lock is held.
  std::error_code failure = encode_error;
  if (bytes) {
    auto written = file->write(*bytes);
    if (!written) failure = written.error();
  }

  auto st = state.lock();
  if (failure) {
    const std::string text = failure.message();
    if (!st->persist_failed_at) {
      if (failure == persist::SaveRefused::TooLarge) {
        LOG.error("persisting state failed (retrying): {} bytes={}", text, bytes->size());
      } else {
        LOG.error("persisting state failed (retrying): {}", text);
      }
    }
    st->persist_failed_at = std::chrono::steady_clock::now();
    auto error = api::CoreError::storage("saving the state failed: " + text);
    st->last_error = error;
    signals->mark_changed();
    return util::err(std::move(error));
  }
  st->saved_applied_rev = applied_rev;
  st->saved_role = role;
  st->saved_local_stop = local_stop;
  if (std::exchange(st->persist_failed_at, std::nullopt)) {
    LOG.info("state saved again");
    if (st->last_error && st->last_error->kind() == api::CoreError::Kind::Storage) st->last_error.reset();
    heartbeat_now.notify_one();
    signals->mark_changed();
  }
  return {};
}

void Core::shutdown() {
  if (shutting_down.exchange(true)) return;
  LOG.info("core shutting down");
  shutdown_signal.set();
  auto drive = util::lock(drive_lock);

  {
    auto running = sinks.lock();
    stop_outputs(std::exchange(*running, {}));
  }
  {
    auto held = inhibitor.lock();
    held->release();
  }
  engine.shutdown();
  (void)persist();
  publish_snapshot();
  {
    auto written = snapshot_file.lock();
    std::error_code ignored;
    std::filesystem::remove(options.data_dir / "snapshot.json", ignored);
  }
  {
    auto rt = runtime.lock();
    if (*rt) {
      // Tasks are cancelled and the threads left to end on their own.
      std::optional<runtime::Runtime> gone = std::exchange(*rt, std::nullopt);
      gone->shutdown_background();
    }
  }
  // With no task left to run them, the requests still waiting are answered.
  answer_unfinished_requests();
  {
    auto file = lock_file.lock();
    file->reset();
  }
}

}  // namespace kestrun_broadcaster_core::core
