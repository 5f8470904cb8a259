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
#include "api/snapshot.hpp"
#include "api/status.hpp"
#include "core/conntest.hpp"
#include "core/core.hpp"
#include "core/devices.hpp"
#include "core/loudness.hpp"
#include "core/titles.hpp"
#include "runtime/async.hpp"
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

// Runs `body` as a task on the core's run time with its own reference to the
// core. The body is a coroutine function that captures nothing.
template <typename T>
CoreCall<T> run_on_core(const std::shared_ptr<Core>& core,
                        asio::awaitable<CoreResult<T>> (*body)(std::shared_ptr<Core>)) {
  return CoreCall<T>(core->handle.spawn(body(core)));
}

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
  CoreCall<void> go_on_air() const override { return run<void>(&Core::go_on_air); }
  // The device's identity toward the radio backend, each a task on the
  // core's run time. `radio` names the radio picked after a log-in answered
  // with a choice; absent on a first attempt.
  CoreCall<api::LoginOutcome> login(std::string username, std::string password,
                                    std::optional<std::string> radio) const override {
    return CoreCall<api::LoginOutcome>(
        core_->handle.spawn(Core::login(core_, std::move(username), std::move(password), std::move(radio))));
  }
  // Always completes on this device unless it is broadcasting.
  CoreCall<void> logout() const override { return run<void>(&Core::logout); }
  CoreCall<void> set_channel(std::string slug) const override {
    return CoreCall<void>(core_->handle.spawn(Core::set_channel(core_, std::move(slug))));
  }
  // Stand-alone mode applies these here; Kestrun mode posts them to the
  // backend and applies them when a reply's revision says so.
  CoreCall<void> set_gain_db(float gain_db) const override {
    return CoreCall<void>(core_->handle.spawn(Core::set_gain_db(core_, gain_db)));
  }
  CoreCall<void> set_input_device(std::optional<std::string> device) const override {
    return CoreCall<void>(core_->handle.spawn(Core::set_input_device(core_, std::move(device))));
  }
  // The operations below block the caller's thread (the window runs them on
  // its blocking pool), never a worker of the core's run time.
  void local_stop() const override { core_->local_stop(); }
  std::vector<api::ServerProfile> list_profiles() const override { return core_->list_profiles(); }
  CoreResult<api::ServerProfile> save_profile(api::ServerProfile profile, std::optional<std::string> password) const override {
    return core_->save_profile(std::move(profile), std::move(password));
  }
  CoreResult<void> delete_profile(const std::string& id) const override { return core_->delete_profile(id); }
  CoreResult<void> set_mode(api::Mode mode) const override { return core_->set_mode(mode); }
  CoreResult<MaintenanceHold> reserve_maintenance() const override {
    auto guard = Core::reserve_maintenance(core_);
    if (!guard) return util::err(std::move(guard).error());
    return MaintenanceHold(std::make_shared<MaintenanceGuard>(std::move(guard).value()));
  }
  bool busy() const override { return core_->busy(); }

  const std::shared_ptr<Core>& core() const { return core_; }

  // Logs in to the profile's server and leaves at once (core/conntest.hpp);
  // without a password, the stored one of the profile's id.
  CoreCall<api::ConnectionTest> test_connection(api::ServerProfile profile,
                                                std::optional<std::string> password) const override;
  // The title's sources (core/titles.hpp); both save the state.
  void set_manual_title(std::optional<std::string> title) const override { core::set_manual_title(*core_, std::move(title)); }
  void set_nowplaying_file(std::optional<std::string> path) const override {
    core::set_nowplaying_file(*core_, std::move(path));
  }
  // The input devices (core/devices.hpp); both block the caller's thread.
  std::vector<api::InputDeviceInfo> list_input_devices() const override { return core::list_input_devices(*core_, false); }
  std::vector<api::InputDeviceInfo> refresh_input_devices() const override { return core::list_input_devices(*core_, true); }
  // The leveller's settings (core/loudness.hpp); blocks while the state is saved.
  CoreResult<void> set_loudness(bool enabled, float target_lufs) const override {
    return loudness::set_loudness(*core_, enabled, target_lufs);
  }

  // An asynchronous operation: `body` as a task on the core's run time.
  template <typename T>
  CoreCall<T> run(asio::awaitable<CoreResult<T>> (*body)(std::shared_ptr<Core>)) const {
    return run_on_core<T>(core_, body);
  }

private:
  std::shared_ptr<Core> core_;
  runtime::WatchReceiver<api::Snapshot> snapshots_;
  runtime::WatchReceiver<api::Levels> levels_;
};

}  // namespace kestrun_broadcaster_core::core
