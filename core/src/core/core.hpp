#pragma once
// The engine object of the process: the core's run time, the audio engine,
// the running stream outputs, the radio backend client, the secret store, the
// persisted state and every piece of mutable runtime state. Exactly one exists
// per process, shared by reference counting between the `Broadcaster` handles,
// the core's loops and its tasks.
//
// Threads. The run time has 2 workers named "kestrun-core"; its blocking jobs
// run on threads of the same name. Workers never block: keychain calls, saves,
// file reads, joins and every wait for the drive or persist lock run as
// blocking jobs that a task awaits, and a section holding either lock runs
// whole inside one such job. No lock is held across a suspension point.
// Coroutines capture nothing: a task takes its own reference to the core as a
// parameter.
//
// Locks (core/lock_order.hpp): drive, persist, state, sinks, then an output's
// own status lock; the secrets mutex with at most the drive lock held and
// nothing inside it; the inhibitor, snapshot-file, run-time, lock-file and
// now-playing mutexes alone or innermost. The engine's switch-outcome list is
// taken before and apart from `state`.

#include "api/error.hpp"
#include "api/options.hpp"
#include "api/snapshot.hpp"
#include "api/status.hpp"
#include "audio/engine.hpp"
#include "backend/client.hpp"
#include "control/control.hpp"
#include "core/heartbeat.hpp"
#include "core/http.hpp"
#include "core/lock_order.hpp"
#include "core/outputs.hpp"
#include "icecast/transport.hpp"
#include "inhibit/sleep_inhibitor.hpp"
#include "persist/state.hpp"
#include "role/records.hpp"
#include "runtime/runtime.hpp"
#include "runtime/signal.hpp"
#include "runtime/watch.hpp"
#include "secrets/secret_store.hpp"
#include "title/watcher.hpp"
#include "util/result.hpp"
#include "util/signals.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kestrun_broadcaster_core::core {

using Instant = std::chrono::steady_clock::time_point;
using Watcher = Ranked<title::NowPlayingWatcher>;

// A shared now-playing watcher for `path`, with nothing read yet.
std::shared_ptr<Watcher> new_watcher(const std::filesystem::path& path);

struct TitleRuntime {
  std::optional<std::string> current;
  std::shared_ptr<Watcher> watcher;
  api::TitleSource source = api::TitleSource::None;
};

// A control request taken from its file and not answered yet.
struct ControlTaken {
  std::uint64_t sequence = 0;
  std::string id;
  bool started = false;  // its command has begun to run
};

// Every mutable value of the core; touched only with `Core::state` locked.
struct State {
  persist::PersistedState persisted;
  std::optional<std::string> device_token;
  // Why the device token of a kept log-in cannot be read now (the keychain
  // is locked, say); the heartbeat loop reads it again until it can.
  std::optional<std::string> token_unreadable;
  std::optional<std::string> source_password;
  api::BackendStatus backend;
  std::optional<api::CoreError> last_error;
  std::optional<api::CoreError> config_error;
  std::optional<std::string> programme;
  TitleRuntime title;
  std::map<std::pair<std::string, std::string>, std::string> last_titles;
  std::map<std::string, Instant> push_backoff;
  std::vector<api::InputDeviceInfo> input_devices;
  std::vector<std::string> device_names;
  std::optional<std::string> secrets_notice;
  std::map<std::string, std::string> profile_passwords;
  std::optional<Instant> persist_failed_at;
  std::optional<Instant> input_devices_at;
  // Control requests taken from "control" whose answer is not written yet:
  // whoever removes an entry (the control loop, or the shutdown) answers it.
  std::vector<ControlTaken> control_taken;
  std::uint64_t control_sequence = 0;
  // The shutdown has answered what was taken: a late take answers its own.
  bool control_closed = false;
  std::uint64_t saved_applied_rev = 0;
  api::Role saved_role = api::Role::Standby;
  bool saved_local_stop = false;
  std::uint64_t login_generation = 0;
  std::uint64_t channel_generation = 0;
  std::uint32_t go_on_air_in_flight = 0;
  bool maintenance = false;
  bool channel_change_in_flight = false;
  bool config_unconfirmed = false;
  bool update_required = false;
  bool take_ack_nudged = false;
  bool config_needed = true;

  // The persisted mode is stand-alone (no mode counts as Kestrun mode).
  bool standalone() const;
  // The role as the window sees it: the stand-alone flag, or the role state's.
  api::Role role() const;
  // Broadcasting, or taking part in a handover.
  bool busy() const;
  // Why an on-air device sends nothing, given whether any output is connected.
  std::optional<api::Blocker> not_sending_reason(bool sending) const;
  // The first reason that keeps the station from going on air, if any.
  std::optional<api::Blocker> go_on_air_blocker() const;
  // The first reason that keeps a logged-in device from sending, if any.
  std::optional<api::Blocker> send_blocker() const;
  api::CoreError blocker_error(api::Blocker blocker) const;
};

// Status entries for the stand-alone profiles: one per enabled profile, in
// order, showing the running output's status where one runs for it.
std::vector<api::SinkStatus> standalone_sink_statuses(const std::vector<api::ServerProfile>& profiles,
                                                      const std::vector<api::SinkStatus>& statuses);

class Core;

// Holds the maintenance reservation: while it lives the station does not go
// on air. May be dropped on any thread, also after the core's shutdown.
class MaintenanceGuard {
public:
  explicit MaintenanceGuard(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  MaintenanceGuard(MaintenanceGuard&&) noexcept = default;
  MaintenanceGuard& operator=(MaintenanceGuard&& other) noexcept;
  MaintenanceGuard(const MaintenanceGuard&) = delete;
  MaintenanceGuard& operator=(const MaintenanceGuard&) = delete;
  ~MaintenanceGuard();

private:
  void release();
  std::shared_ptr<Core> core_;
};

// Cleans and checks a profile in place; the first rejected field gives
// `invalid_input` with its message.
util::Result<void, api::CoreError> normalize_profile(api::ServerProfile& profile);

// A fresh random profile id: a version-4 UUID, lower case with hyphens.
util::Result<std::string, api::CoreError> new_profile_id();

// Identifies one profile output's settings within a run: equal exactly when
// every profile field, the password and the engine rate are equal.
std::uint64_t profile_fingerprint(const api::ServerProfile& profile, std::string_view password,
                                  std::uint32_t sample_rate);

// The source request of one profile.
icecast::transport::SourceRequest profile_request(const api::ServerProfile& profile, const std::string& password,
                                                  std::uint32_t sample_rate, const std::string& app_version);

// One backend reply that concerns the role, applied by `Core::drive_in`.
struct GoOnAirDecision {
  std::uint64_t epoch = 0;  // the role state's epoch stamped on the request
  bool granted = false;
};
struct HeartbeatDecision {
  backend::HeartbeatReply reply;
  role::HeartbeatSent sent;
  std::uint64_t epoch = 0;  // the role state's epoch when the heartbeat was built
  // Set when the reply was prepared before the latest local action.
  std::shared_ptr<std::atomic<bool>> dropped;
};
struct DesiredDecision {
  std::uint64_t rev = 0;
  backend::Desired desired;
};
using Decision = std::variant<GoOnAirDecision, HeartbeatDecision, DesiredDecision>;

// A heartbeat as built: the request, what it carried for the role logic, and
// the role state's epoch when it was built.
struct HeartbeatBuilt {
  backend::HeartbeatRequest request;
  role::HeartbeatSent sent;
  std::uint64_t epoch = 0;
};

class Core : public std::enable_shared_from_this<Core> {
public:
  using Loop = asio::awaitable<void> (*)(std::shared_ptr<Core>);

  // Builds and starts the core; blocks the calling thread meanwhile. A failed
  // start leaves nothing running and releases the instance lock.
  static util::Result<std::shared_ptr<Core>, api::CoreError> start(api::CoreOptions options);

  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  ~Core();

  // Orderly stop: outputs, sleep inhibitor, engine, a last save, the last
  // snapshot, "snapshot.json" removed, the run time let go, the instance lock
  // released. Blocking; a second call returns at once. Never on a core thread.
  void shutdown();

  // Runs `loop` as a detached task on the core's run time with its own
  // reference to the core; an exception that ends it is logged with `name`.
  void spawn(const char* name, Loop loop);

  // Saves the persisted state to "state.json". Blocking; any thread but a
  // worker. The caller may hold the drive lock, never the persist lock or `state`.
  util::Result<void, api::CoreError> persist();

  // Marks the observable state changed: the publisher rebuilds within 100 ms.
  void mark_dirty() { signals->mark_changed(); }

  // The observable state now; with `live_counters`, outputs' live byte counts.
  api::Snapshot build_snapshot(bool live_counters);
  // Builds and publishes when it differs from the published one.
  void publish_snapshot();
  // The Kestrun mode's output status list, `state` held by the caller.
  std::vector<api::SinkStatus> sink_statuses(const State& st, bool live_counters);
  // Wakes the heartbeat once per handover when an output got connected.
  void nudge_take_ack();
  // Takes the engine's input-switch outcomes into the state; true when the
  // persisted input changed, which the caller then saves (off the workers).
  bool apply_input_outcomes();
  // The snapshot publisher, spawned by `start`.
  static asio::awaitable<void> publisher_loop(std::shared_ptr<Core> core);

  // ---- going on air and role actions ----
  // Both modes; awaited by the handle. Kestrun mode checks its blockers only.
  static asio::awaitable<util::Result<void, api::CoreError>> go_on_air(std::shared_ptr<Core> core);
  // Blocking (takes the drive lock): never on a worker.
  util::Result<void, api::CoreError> standalone_go_on_air();
  // Ends the broadcast on this device; never fails. Blocking.
  void local_stop();
  // What a role decision gets to know; the caller holds `state`.
  role::Facts facts(State& st);
  // The reconciliation of the stored role; none for a reply of an older login.
  std::optional<std::vector<role::Action>> decide(std::uint64_t login_generation);
  void reconcile_in(std::uint64_t login_generation);
  // Applies one backend reply; false when it belonged to a previous login.
  bool drive_in(std::optional<std::uint64_t> login_generation, const Decision& decision);
  // Runs the actions in order; the caller holds the drive lock, not `state`.
  void execute(const std::vector<role::Action>& actions);
  // The actions that resume broadcasting at start, run under the drive lock.
  void resume();

  // ---- radio backend: configuration, heartbeats, desired state ----
  // Fetches, applies or settles the configuration; a failure is also kept in
  // `config_error`.
  static asio::awaitable<util::Result<void, api::CoreError>> fetch_config(std::shared_ptr<Core> core,
                                                                          std::string token,
                                                                          std::uint64_t login_generation);
  // False when a generation moved on (nothing applied).
  static asio::awaitable<bool> apply_config(std::shared_ptr<Core> core, backend::DeviceConfig config,
                                            std::uint64_t login_generation, std::uint64_t channel_generation);
  // Blocking parts, under the drive lock.
  bool apply_config_in(backend::DeviceConfig config, std::string password, bool password_changed,
                       std::uint64_t login_generation, std::uint64_t channel_generation);
  bool settle_config(std::uint64_t login_generation, std::uint64_t channel_generation);
  // `state` held by the caller.
  void confirm_config(State& st, const std::optional<api::ChannelRef>& channel);
  void mark_reachable();
  std::pair<api::CoreError, Wait> on_api_error(backend::ApiError error);
  std::pair<api::CoreError, Wait> on_api_error_in(std::optional<std::uint64_t> login_generation,
                                                  backend::ApiError error);
  // Blocking (keychain): the store's result and its fallback notice.
  std::pair<util::Result<void, std::string>, std::optional<std::string>> secrets_set(std::string_view key,
                                                                                     std::string_view value);
  // Blocking (may save the acknowledgement first).
  HeartbeatBuilt build_heartbeat();
  static asio::awaitable<void> sleep_or_wake(std::shared_ptr<Core> core, Wait wait);
  static asio::awaitable<void> heartbeat_loop(std::shared_ptr<Core> core);
  static asio::awaitable<util::Result<void, api::CoreError>> kestrun_go_on_air(std::shared_ptr<Core> core);
  // Blocking: true when the mode is stand-alone and the action ran here.
  bool apply_locally(const role::Action& action);
  static asio::awaitable<util::Result<void, api::CoreError>> post_desired(std::shared_ptr<Core> core,
                                                                          DesiredChange change);
  static asio::awaitable<util::Result<void, api::CoreError>> set_gain_db(std::shared_ptr<Core> core, float gain_db);
  static asio::awaitable<util::Result<void, api::CoreError>> set_input_device(std::shared_ptr<Core> core,
                                                                              std::optional<std::string> device);

  // ---- identity: log-in, log-out, channel change (core/identity.cpp) ----
  // Registers this device with a radio; `radio` is the codename picked after
  // a reply that listed several, absent on a first attempt.
  static asio::awaitable<util::Result<api::LoginOutcome, api::CoreError>> login(std::shared_ptr<Core> core,
                                                                                std::string username,
                                                                                std::string password,
                                                                                std::optional<std::string> radio);
  // Installs a new identity; the new login generation. Blocking (keychain,
  // drive lock, save): runs whole as one blocking job.
  util::Result<std::uint64_t, api::CoreError> replace_identity(std::string device_id, std::string token,
                                                               api::RadioRef radio);
  // Forgets the identity on this device; fails only while broadcasting.
  static asio::awaitable<util::Result<void, api::CoreError>> logout(std::shared_ptr<Core> core);
  // Asks the backend to move this device to the channel `slug`.
  static asio::awaitable<util::Result<void, api::CoreError>> set_channel(std::shared_ptr<Core> core, std::string slug);

  // ---- control request files (core/control_loop.cpp) ----
  // Once a second, runs the requests other programs left in "control", one
  // after another, and answers each; ends when the core shuts down.
  static asio::awaitable<void> control_loop(std::shared_ptr<Core> core);
  // One request's command, run inside the awaiting task.
  static asio::awaitable<util::Result<void, api::CoreError>> run_command(std::shared_ptr<Core> core,
                                                                         control::ControlCommand command);
  // From the shutdown: answers every request taken and not answered with an
  // error, so that no program waits for an answer that never comes.
  void answer_unfinished_requests();
  // The requests waiting in "control", taken and recorded as unanswered
  // (none once the shutdown has begun).
  std::vector<std::pair<control::ControlRequest, std::uint64_t>> take_control_requests();
  // Marks a taken request as begun; false once the shutdown has begun.
  bool begin_control_request(std::uint64_t sequence);
  // Writes a request's answer unless the shutdown has answered it already.
  void answer_control_request(std::uint64_t sequence, const std::string& id,
                              const util::Result<void, api::CoreError>& outcome);

  // ---- stream outputs ----
  void start_sinks(bool take);
  void stop_sinks();
  void restart_sinks();
  void sync_standalone_sinks();
  // The descriptions; `state` held by the caller.
  util::Result<std::vector<icecast::sink::SinkSpec>, api::CoreError> build_specs(const State& st, bool take);
  std::vector<icecast::sink::SinkSpec> standalone_specs(const State& st);
  // Starts `specs` onto `running` and groups every output by bit rate, one
  // encoder each; `state` and `sinks` held by the caller.
  std::pair<std::vector<audio::OutputGroup>, std::optional<api::CoreError>> output_groups(
      std::vector<OutputHandle>& running, std::vector<icecast::sink::SinkSpec> specs);

  // ---- server profiles, mode, maintenance ----
  std::vector<api::ServerProfile> list_profiles();
  // Blocking (keychain, disk): on the caller's thread, never a worker.
  util::Result<api::ServerProfile, api::CoreError> save_profile(api::ServerProfile profile,
                                                                std::optional<std::string> password);
  util::Result<void, api::CoreError> delete_profile(const std::string& id);
  util::Result<void, api::CoreError> set_mode(api::Mode mode);
  static util::Result<MaintenanceGuard, api::CoreError> reserve_maintenance(const std::shared_ptr<Core>& core);
  bool busy();

  // ---- fields (see the lock notes above) ----
  const api::CoreOptions options;
  Ranked<std::optional<runtime::Runtime>> runtime;
  const runtime::Handle handle;
  Ranked<State> state;
  Ranked<std::vector<OutputHandle>> sinks;
  audio::AudioEngine engine;
  backend::BackendClient backend;
  HttpClient http;
  const std::shared_ptr<const icecast::transport::SourceTransport> transport;
  Ranked<secrets::SecretStore> secrets;
  runtime::WatchSender<api::Snapshot> snapshot_tx;
  const runtime::WatchReceiver<api::Levels> levels_rx;
  const std::shared_ptr<util::Signals> signals;
  const std::shared_ptr<std::atomic<std::uint64_t>> title_changes;
  Ranked<std::string> snapshot_file;
  Ranked<inhibit::SleepInhibitor> inhibitor;
  Ranked<std::optional<control::LockFile>> lock_file;
  RankedMutex drive_lock{rank::kDrive};
  // The persist lock guards the state file: every save goes through it.
  Ranked<persist::StateFile> persist_lock;
  runtime::Notify heartbeat_now;
  // Set once by `shutdown` and never cleared, so that a wait armed after the
  // shutdown began still ends at once.
  runtime::Event shutdown_signal;
  const std::uint32_t sample_rate;
  std::atomic<bool> shutting_down{false};
  std::atomic<bool> resuming{false};

  struct Parts;

private:
  explicit Core(Parts parts);
};

}  // namespace kestrun_broadcaster_core::core
