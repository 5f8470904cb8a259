// The handle's own part (core/broadcaster.hpp): the core started behind it,
// each handle's receivers, and the calls it answers from the core directly.

#include "core/broadcaster.hpp"

#include "core/core.hpp"
#include "core/devices.hpp"
#include "core/loudness.hpp"
#include "core/run_on_core.hpp"
#include "core/titles.hpp"

namespace kestrun_broadcaster_core::core {

util::Result<Broadcaster, api::CoreError> Broadcaster::start(api::CoreOptions options) {
  auto core = Core::start(std::move(options));
  if (!core) return util::err(std::move(core).error());
  return Broadcaster(std::move(core).value());
}

// The receivers are set up through core_, not through the parameter, which has been moved from by
// then. This relies on core_ being declared first in the class, as members are initialised in
// declaration order.
Broadcaster::Broadcaster(std::shared_ptr<Core> core)
    : core_(std::move(core)), snapshots_(core_->snapshot_tx.subscribe()), levels_(core_->levels_rx) {}

void Broadcaster::shutdown() { core_->shutdown(); }

api::Snapshot Broadcaster::snapshot() { return core_->build_snapshot(true); }

// Takes the role under the state lock without building a snapshot. It may be out of date as soon
// as the lock is given back.
api::Role Broadcaster::role() {
  auto st = core_->state.lock();
  return st->role();
}

CoreCall<void> Broadcaster::go_on_air() const { return run_on_core<void>(core_, &Core::go_on_air); }

// The coroutine gets its own shared pointer to the core and owns the strings, so the task depends
// neither on this handle nor on the caller's arguments staying alive. The operations below that
// spawn a coroutine do the same.
CoreCall<api::LoginOutcome> Broadcaster::login(std::string username, std::string password,
                                               std::optional<std::string> radio) const {
  return CoreCall<api::LoginOutcome>(
      core_->handle.spawn(Core::login(core_, std::move(username), std::move(password), std::move(radio))));
}

CoreCall<void> Broadcaster::logout() const { return run_on_core<void>(core_, &Core::logout); }

CoreCall<void> Broadcaster::set_channel(std::string slug) const {
  return CoreCall<void>(core_->handle.spawn(Core::set_channel(core_, std::move(slug))));
}

CoreCall<void> Broadcaster::set_gain_db(float gain_db) const {
  return CoreCall<void>(core_->handle.spawn(Core::set_gain_db(core_, gain_db)));
}

CoreCall<void> Broadcaster::set_input_device(std::optional<std::string> device) const {
  return CoreCall<void>(core_->handle.spawn(Core::set_input_device(core_, std::move(device))));
}

void Broadcaster::local_stop() const { core_->local_stop(); }

std::vector<api::ServerProfile> Broadcaster::list_profiles() const { return core_->list_profiles(); }

CoreResult<api::ServerProfile> Broadcaster::save_profile(api::ServerProfile profile,
                                                         std::optional<std::string> password) const {
  return core_->save_profile(std::move(profile), std::move(password));
}

CoreResult<void> Broadcaster::delete_profile(const std::string& id) const { return core_->delete_profile(id); }

CoreResult<void> Broadcaster::set_mode(api::Mode mode) const { return core_->set_mode(mode); }

CoreResult<MaintenanceHold> Broadcaster::reserve_maintenance() const {
  auto guard = Core::reserve_maintenance(core_);
  if (!guard) return util::err(std::move(guard).error());
  // The guard moves to the heap behind a shared_ptr<void>. The pointer remembers how to destroy a
  // MaintenanceGuard, so callers need not know the type, and the guard ends with the last copy. A
  // refused reservation has returned before a hold is made.
  return MaintenanceHold(std::make_shared<MaintenanceGuard>(std::move(guard).value()));
}

bool Broadcaster::busy() const { return core_->busy(); }

void Broadcaster::set_manual_title(std::optional<std::string> title) const {
  // The core:: qualifier is needed: inside the class the bare name finds this member function and
  // hides the free one. The same holds for the file and device calls below.
  core::set_manual_title(*core_, std::move(title));
}

void Broadcaster::set_nowplaying_file(std::optional<std::string> path) const {
  core::set_nowplaying_file(*core_, std::move(path));
}

std::vector<api::InputDeviceInfo> Broadcaster::list_input_devices() const {
  return core::list_input_devices(*core_, false);
}

std::vector<api::InputDeviceInfo> Broadcaster::refresh_input_devices() const {
  // Differs from list_input_devices only in the flag, which is true here.
  return core::list_input_devices(*core_, true);
}

CoreResult<void> Broadcaster::set_loudness(bool enabled, float target_lufs) const {
  // Runs to its end on the caller's thread and passes its error back as it is.
  return loudness::set_loudness(*core_, enabled, target_lufs);
}

}  // namespace kestrun_broadcaster_core::core
