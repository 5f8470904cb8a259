#pragma once
// The only way into the core from the rest of the program. `BroadcasterApi`
// is what callers hold (the window's commands, the shell, the cloud link;
// their tests put a fake behind it); `Broadcaster` is the real handle, cheap
// to copy: a copy shares the core and has its own receivers, may move to
// another thread and keeps the core alive until it goes.
//
// Operations either run on the caller's thread under the core's locks, or,
// when they wait for the network or for a long job, as a task on the core's
// own run time that the caller awaits (`CoreCall`).

#include "api/error.hpp"
#include "api/options.hpp"
#include "api/profile.hpp"
#include "api/snapshot.hpp"
#include "api/status.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"
#include "util/result.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <utility>

namespace kestrun_broadcaster_core::core {

// Only the handle's own file (broadcaster.cpp) sees the core's insides: what
// holds a `BroadcasterApi` compiles without them.
class Core;

template <typename T>
using CoreResult = util::Result<T, api::CoreError>;

// The error of a task that failed instead of giving its result: an escaping
// exception (its text) or a cancellation ("cancelled", also when the core's
// run time is gone).
inline api::CoreError task_failure(const runtime::TaskError& e) {
  return api::CoreError::other("core task failed: " + e.description);
}

// The caller's side of an operation running as a task on the core's run
// time. Awaiting it never blocks a thread; dropping it leaves the task to run
// to its end. Waited for once.
template <typename T>
class CoreCall {
public:
  explicit CoreCall(runtime::Task<CoreResult<T>> task) : task_(std::move(task)) {}

  // From a coroutine on any executor (the caller's own run time included).
  asio::awaitable<CoreResult<T>> result() {
    auto r = co_await task_.async_join();
    co_return settle(std::move(r));
  }
  // From a plain thread (never a worker of the core's run time).
  CoreResult<T> wait() { return settle(task_.join()); }

private:
  static CoreResult<T> settle(runtime::TaskResult<CoreResult<T>> r) {
    if (!r) return util::err(task_failure(r.error()));
    return std::move(r).value();
  }
  runtime::Task<CoreResult<T>> task_;
};

// The maintenance reservation as a handle gives it out: held while a copy
// lives; dropping the last one (on any thread) releases it.
using MaintenanceHold = std::shared_ptr<void>;

class BroadcasterApi {
public:
  virtual ~BroadcasterApi() = default;

  // Stops the core (blocking); later calls return at once.
  virtual void shutdown() = 0;
  // The observable state built now, with live byte counters.
  virtual api::Snapshot snapshot() = 0;
  // On air or standby, by the same rule as the snapshot's role.
  virtual api::Role role() = 0;
  // The published snapshots: the value current when the handle was made
  // counts as seen.
  virtual runtime::WatchReceiver<api::Snapshot>& snapshots() = 0;
  virtual runtime::WatchReceiver<api::Levels>& levels() = 0;

  // Another handle on the same core with receivers of its own, for another
  // thread or a command's life.
  virtual std::unique_ptr<BroadcasterApi> clone() const = 0;

  // The operations, as `Broadcaster` below describes them. A `CoreCall` runs
  // on the core's run time; the rest on the caller's thread.
  virtual CoreCall<api::LoginOutcome> login(std::string username, std::string password,
                                            std::optional<std::string> radio) const = 0;
  virtual CoreCall<void> logout() const = 0;
  virtual CoreCall<void> go_on_air() const = 0;
  virtual void local_stop() const = 0;
  virtual CoreCall<void> set_gain_db(float gain_db) const = 0;
  virtual CoreCall<void> set_input_device(std::optional<std::string> device) const = 0;
  virtual CoreCall<void> set_channel(std::string slug) const = 0;
  virtual std::vector<api::InputDeviceInfo> list_input_devices() const = 0;
  virtual std::vector<api::InputDeviceInfo> refresh_input_devices() const = 0;
  virtual CoreResult<void> set_loudness(bool enabled, float target_lufs) const = 0;
  virtual void set_manual_title(std::optional<std::string> title) const = 0;
  virtual void set_nowplaying_file(std::optional<std::string> path) const = 0;
  virtual CoreResult<void> set_mode(api::Mode mode) const = 0;
  virtual std::vector<api::ServerProfile> list_profiles() const = 0;
  virtual CoreResult<api::ServerProfile> save_profile(api::ServerProfile profile,
                                                      std::optional<std::string> password) const = 0;
  virtual CoreResult<void> delete_profile(const std::string& id) const = 0;
  virtual CoreCall<api::ConnectionTest> test_connection(api::ServerProfile profile,
                                                        std::optional<std::string> password) const = 0;
  // On air, or in a handover that involves this device.
  virtual bool busy() const = 0;
  // Keeps the core off air until the hold goes; refused with `on_air` while
  // busy and `maintenance` while another hold lives.
  virtual CoreResult<MaintenanceHold> reserve_maintenance() const = 0;
};

class Broadcaster final : public BroadcasterApi {
public:
  // Starts the core on the calling thread; its error is given back unchanged.
  static util::Result<Broadcaster, api::CoreError> start(api::CoreOptions options);
  // A handle on a running core (subscribes anew).
  explicit Broadcaster(std::shared_ptr<Core> core);

  void shutdown() override;
  api::Snapshot snapshot() override;
  api::Role role() override;
  runtime::WatchReceiver<api::Snapshot>& snapshots() override { return snapshots_; }
  runtime::WatchReceiver<api::Levels>& levels() override { return levels_; }
  std::unique_ptr<BroadcasterApi> clone() const override { return std::make_unique<Broadcaster>(*this); }

  // Goes on air (both modes) as a task on the core's run time.
  CoreCall<void> go_on_air() const override;
  // The device's identity toward the radio backend, each a task on the
  // core's run time. `radio` names the radio picked after a log-in answered
  // with a choice; absent on a first attempt.
  CoreCall<api::LoginOutcome> login(std::string username, std::string password,
                                    std::optional<std::string> radio) const override;
  // Always completes on this device unless it is broadcasting.
  CoreCall<void> logout() const override;
  CoreCall<void> set_channel(std::string slug) const override;
  // Stand-alone mode applies these here; Kestrun mode posts them to the
  // backend and applies them when a reply's revision says so.
  CoreCall<void> set_gain_db(float gain_db) const override;
  CoreCall<void> set_input_device(std::optional<std::string> device) const override;
  // The operations below block the caller's thread (the window runs them on
  // its blocking pool), never a worker of the core's run time.
  void local_stop() const override;
  std::vector<api::ServerProfile> list_profiles() const override;
  CoreResult<api::ServerProfile> save_profile(api::ServerProfile profile,
                                              std::optional<std::string> password) const override;
  CoreResult<void> delete_profile(const std::string& id) const override;
  CoreResult<void> set_mode(api::Mode mode) const override;
  CoreResult<MaintenanceHold> reserve_maintenance() const override;
  bool busy() const override;

  const std::shared_ptr<Core>& core() const { return core_; }

  // Logs in to the profile's server and leaves at once (core/conntest.hpp);
  // without a password, the stored one of the profile's id.
  CoreCall<api::ConnectionTest> test_connection(api::ServerProfile profile,
                                                std::optional<std::string> password) const override;
  // The title's sources (core/titles.hpp); both save the state.
  void set_manual_title(std::optional<std::string> title) const override;
  void set_nowplaying_file(std::optional<std::string> path) const override;
  // The input devices (core/devices.hpp); both block the caller's thread.
  std::vector<api::InputDeviceInfo> list_input_devices() const override;
  std::vector<api::InputDeviceInfo> refresh_input_devices() const override;
  // The leveller's settings (core/loudness.hpp); blocks while the state is saved.
  CoreResult<void> set_loudness(bool enabled, float target_lufs) const override;

private:
  std::shared_ptr<Core> core_;
  runtime::WatchReceiver<api::Snapshot> snapshots_;
  runtime::WatchReceiver<api::Levels> levels_;
};

}  // namespace kestrun_broadcaster_core::core
