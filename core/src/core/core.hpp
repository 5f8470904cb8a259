#pragma once
// The core's state machine, one per process: it owns the core's run time,
// the audio engine, the running stream outputs, the radio backend session
// (its client and log-in), the secret store, the persisted state and every
// piece of mutable runtime state. It is shared by reference counting between
// the `Broadcaster` handles, the core's loops and its tasks.
//
// Its methods live by concern, one file each; the sections below follow them:
//   core.cpp          start, the loops spawned, the save, the shutdown
//   snapshot.cpp      the snapshot built and published
//   role.cpp          the role's decisions applied and their actions run
//   on_air.cpp        going on air, the local stop, the resume at start
//   desired.cpp       gain and input device: applied here or posted
//   config.cpp        the configuration fetched and applied
//   backend_loop.cpp  the heartbeat loop and the error policy
//   identity.cpp      log-in, log-out, channel change
//   control_loop.cpp  the request files of other programs
//   outputs.cpp       the stream outputs started and stopped
//   profiles.cpp      the stand-alone server profiles
//   mode.cpp          the mode and the maintenance reservation
// The state they share is core/state.hpp.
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
#include "core/backend_loop.hpp"
#include "core/desired.hpp"
#include "core/http.hpp"
#include "core/lock_order.hpp"
#include "core/outputs.hpp"
#include "core/state.hpp"
#include "icecast/transport.hpp"
#include "inhibit/sleep_inhibitor.hpp"
#include "persist/state.hpp"
#include "role/records.hpp"
#include "runtime/runtime.hpp"
#include "runtime/signal.hpp"
#include "runtime/watch.hpp"
#include "secrets/secret_store.hpp"
#include "util/result.hpp"
#include "util/signals.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kestrun_broadcaster_core::core {

class Core;
class Broadcaster;

// ---- the snapshot (core/snapshot.cpp) ----

// Status entries for the stand-alone profiles: one per enabled profile, in
// order, showing the running output's status where one runs for it, and why
// one that is never sent at `engine_rate` is not.
std::vector<api::SinkStatus> standalone_sink_statuses(const std::vector<api::ServerProfile>& profiles,
                                                      const std::vector<api::SinkStatus>& statuses,
                                                      std::uint32_t engine_rate);
// The running outputs' entries, then one for each stream and target of the
// configuration without one: idle, or why it is never sent at `engine_rate`.
std::vector<api::SinkStatus> config_sink_statuses(const backend::DeviceConfig& config,
                                                  std::vector<api::SinkStatus> running, std::uint32_t engine_rate);

// ---- the role's decisions (core/role.cpp) ----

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

// ---- heartbeats (core/backend_loop.cpp) ----

// A heartbeat as built: the request, what it carried for the role logic, and
// the role state's epoch when it was built.
struct HeartbeatBuilt {
  backend::HeartbeatRequest request;
  role::HeartbeatSent sent;
  std::uint64_t epoch = 0;
};

// ---- stream outputs (core/outputs.cpp) ----

// Identifies one profile output's settings within a run: equal exactly when
// every profile field, the password and the engine rate are equal.
std::uint64_t profile_fingerprint(const api::ServerProfile& profile, std::string_view password,
                                  std::uint32_t sample_rate);

// The source request of one profile.
icecast::transport::SourceRequest profile_request(const api::ServerProfile& profile, const std::string& password,
                                                  std::uint32_t sample_rate, const std::string& app_version);

// Longer than any real user name, password, channel slug or input device:
// refused before anything is sent or applied, so a pasted file never travels
// to the backend or the audio system.
inline constexpr std::size_t kMaxFieldChars = 1000;

// ---- server profiles (core/profiles.cpp) ----

// Cleans and checks a profile in place; the first rejected field gives
// `invalid_input` with its message.
util::Result<void, api::CoreError> normalize_profile(api::ServerProfile& profile);

// A fresh random profile id: a version-4 UUID, lower case with hyphens.
util::Result<std::string, api::CoreError> new_profile_id();

// ---- maintenance (core/mode.cpp) ----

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

class Core : public std::enable_shared_from_this<Core> {
  // The handle subscribes to the core's channels when it is made.
  friend class Broadcaster;

public:
  using Loop = asio::awaitable<void> (*)(std::shared_ptr<Core>);

  // ---- the core's life: start, loops, save, shutdown (core/core.cpp) ----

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

  // ---- the snapshot and its publisher (core/snapshot.cpp) ----

  // The observable state now; with `live_counters`, outputs' live byte counts.
  api::Snapshot build_snapshot(bool live_counters);
  // Builds and publishes when it differs from the published one.
  void publish_snapshot();

private:
  // The Kestrun mode's output status list, `state` held by the caller.
  std::vector<api::SinkStatus> sink_statuses(const State& st, bool live_counters);
  // The snapshot publisher, spawned by `start`.
  static asio::awaitable<void> publisher_loop(std::shared_ptr<Core> core);

  // ---- the role's decisions and their actions (core/role.cpp) ----

public:
  // The reconciliation of the stored role; none for a reply of an older login.
  std::optional<std::vector<role::Action>> decide(std::uint64_t login_generation);
  // Applies one backend reply; false when it belonged to a previous login.
  bool drive_in(std::optional<std::uint64_t> login_generation, const Decision& decision);
  // Runs the actions in order; the caller holds the drive lock, not `state`.
  void execute(const std::vector<role::Action>& actions);

private:
  // What a role decision gets to know; the caller holds `state`.
  role::Facts facts(State& st);
  void reconcile_in(std::uint64_t login_generation);
  // Wakes the heartbeat once per handover when an output got connected.
  void nudge_take_ack();

  // ---- going on air and stopping (core/on_air.cpp) ----

public:
  // Both modes; awaited by the handle. Kestrun mode checks its blockers only.
  static asio::awaitable<util::Result<void, api::CoreError>> go_on_air(std::shared_ptr<Core> core);
  // Ends the broadcast on this device; never fails. Blocking.
  void local_stop();

private:
  // Blocking (takes the drive lock): never on a worker.
  util::Result<void, api::CoreError> standalone_go_on_air();
  static asio::awaitable<util::Result<void, api::CoreError>> kestrun_go_on_air(std::shared_ptr<Core> core);
  // The actions that resume broadcasting at start, run under the drive lock.
  void resume();

  // ---- gain and input device (core/desired.cpp) ----

public:
  static asio::awaitable<util::Result<void, api::CoreError>> set_gain_db(std::shared_ptr<Core> core, float gain_db);
  static asio::awaitable<util::Result<void, api::CoreError>> set_input_device(std::shared_ptr<Core> core,
                                                                              std::optional<std::string> device);

private:
  // Blocking: true when the mode is stand-alone and the action ran here.
  bool apply_locally(const role::Action& action);
  static asio::awaitable<util::Result<void, api::CoreError>> post_desired(std::shared_ptr<Core> core,
                                                                          DesiredChange change);
  // Takes the engine's input-switch outcomes into the state; true when the
  // persisted input changed, which the caller then saves (off the workers).
  bool apply_input_outcomes();

  // ---- the configuration (core/config.cpp) ----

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
  // `backend::clean_config` on a configuration about to become the state's,
  // fetched or read back at start: one WARN for each kind of change, and the
  // snapshot's warning text when anything was taken out (none for a clean one),
  // which the state keeps beside the configuration. A change `known` already
  // holds (the notice saved with a configuration read back) is not logged again.
  static std::optional<std::string> clean_config(backend::DeviceConfig& config,
                                                 const std::optional<std::string>& known = std::nullopt);
  // The notice saved with a configuration and the one cleaning it again gave:
  // each change once, the saved ones first.
  static std::optional<std::string> merge_notices(const std::optional<std::string>& saved,
                                                  const std::optional<std::string>& found);
  // Blocking (keychain): the store's result and its fallback notice.
  std::pair<util::Result<void, std::string>, std::optional<std::string>> secrets_set(std::string_view key,
                                                                                     std::string_view value);

  // ---- heartbeats and the error policy (core/backend_loop.cpp) ----

  static asio::awaitable<void> heartbeat_loop(std::shared_ptr<Core> core);
  // Blocking (may save the acknowledgement first).
  HeartbeatBuilt build_heartbeat();
  // Blocking (keychain): reads the device token of a kept log-in again while
  // it could not be read; a log-in or log-out meanwhile has settled it.
  void reread_token(std::uint64_t login_generation);
  static asio::awaitable<void> sleep_or_wake(std::shared_ptr<Core> core, Wait wait);
  void mark_reachable();
  std::pair<api::CoreError, Wait> on_api_error(backend::ApiError error);
  std::pair<api::CoreError, Wait> on_api_error_in(std::optional<std::uint64_t> login_generation,
                                                  backend::ApiError error);

  // ---- identity: log-in, log-out, channel change (core/identity.cpp) ----

public:
  // Registers this device with a radio; `radio` is the codename picked after
  // a reply that listed several, absent on a first attempt.
  static asio::awaitable<util::Result<api::LoginOutcome, api::CoreError>> login(std::shared_ptr<Core> core,
                                                                                std::string username,
                                                                                std::string password,
                                                                                std::optional<std::string> radio);
  // Forgets the identity on this device; fails only while broadcasting.
  static asio::awaitable<util::Result<void, api::CoreError>> logout(std::shared_ptr<Core> core);
  // Asks the backend to move this device to the channel `slug`.
  static asio::awaitable<util::Result<void, api::CoreError>> set_channel(std::shared_ptr<Core> core, std::string slug);

private:
  // Installs a new identity; the new login generation. Blocking (keychain,
  // drive lock, save): runs whole as one blocking job.
  util::Result<std::uint64_t, api::CoreError> replace_identity(std::string device_id, std::string token,
                                                               api::RadioRef radio);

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

  // ---- stream outputs (core/outputs.cpp) ----

public:
  void start_sinks(bool take);
  // The descriptions; `state` held by the caller.
  util::Result<std::vector<icecast::sink::SinkSpec>, api::CoreError> build_specs(const State& st, bool take);
  std::vector<icecast::sink::SinkSpec> standalone_specs(const State& st);

private:
  void stop_sinks();
  void restart_sinks();
  void sync_standalone_sinks();
  // Starts `specs` onto `running` and groups every output by bit rate, one
  // encoder each; `state` and `sinks` held by the caller.
  std::pair<std::vector<audio::OutputGroup>, std::optional<api::CoreError>> output_groups(
      std::vector<OutputHandle>& running, std::vector<icecast::sink::SinkSpec> specs);

  // ---- server profiles (core/profiles.cpp) ----

public:
  std::vector<api::ServerProfile> list_profiles();
  // Blocking (keychain, disk): on the caller's thread, never a worker.
  util::Result<api::ServerProfile, api::CoreError> save_profile(api::ServerProfile profile,
                                                                std::optional<std::string> password);
  util::Result<void, api::CoreError> delete_profile(const std::string& id);

  // ---- the mode and the maintenance reservation (core/mode.cpp) ----

  util::Result<void, api::CoreError> set_mode(api::Mode mode);
  static util::Result<MaintenanceGuard, api::CoreError> reserve_maintenance(const std::shared_ptr<Core>& core);
  bool busy();

  // ---- fields (see the lock notes above) ----
  // In the order they are built and torn down: the access labels interleave
  // rather than reorder them. The public ones are shared by the files above
  // and by the core's free functions (titles, devices, loudness, connection
  // test), and tests look at some of them; the private ones only the core's
  // own methods touch.

  const api::CoreOptions options;

private:
  // The run time, let go by `shutdown` (core/core.cpp).
  Ranked<std::optional<runtime::Runtime>> runtime;

public:
  const runtime::Handle handle;
  Ranked<State> state;
  Ranked<std::vector<OutputHandle>> sinks;
  audio::AudioEngine engine;

private:
  // The radio backend's client: configuration, heartbeats, go-on-air,
  // desired state, identity.
  backend::BackendClient backend;

public:
  // The plain HTTP client of the title pushes (core/titles.cpp).
  HttpClient http;
  const std::shared_ptr<const icecast::transport::SourceTransport> transport;
  Ranked<secrets::SecretStore> secrets;
  runtime::WatchSender<api::Snapshot> snapshot_tx;

private:
  // Handed to each new `Broadcaster`.
  const runtime::WatchReceiver<api::Levels> levels_rx;

public:
  const std::shared_ptr<util::Signals> signals;
  // Counts title changes for the title loop (core/titles.cpp).
  const std::shared_ptr<std::atomic<std::uint64_t>> title_changes;

private:
  // The bytes last written to "snapshot.json" (core/snapshot.cpp).
  Ranked<std::string> snapshot_file;
  // Held while outputs run (core/outputs.cpp).
  Ranked<inhibit::SleepInhibitor> inhibitor;
  // The instance lock, released by `shutdown` (core/core.cpp).
  Ranked<std::optional<control::LockFile>> lock_file;

public:
  RankedMutex drive_lock{rank::kDrive};
  // The persist lock guards the state file: every save goes through it.
  Ranked<persist::StateFile> persist_lock;
  runtime::Notify heartbeat_now;
  // Set once by `shutdown` and never cleared, so that a wait armed after the
  // shutdown began still ends at once.
  runtime::Event shutdown_signal;
  const std::uint32_t sample_rate;
  std::atomic<bool> shutting_down{false};

private:
  // Set while `resume` starts the outputs at start (core/on_air.cpp).
  std::atomic<bool> resuming{false};

  struct Parts;
  explicit Core(Parts parts);
};

}  // namespace kestrun_broadcaster_core::core
