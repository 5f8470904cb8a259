// The mode (stand-alone or Kestrun), changed only while off air, and the
// maintenance reservation that keeps the station off air while it is held.

#include "core/core.hpp"

#include "log/log.hpp"
#include "util/lock.hpp"

namespace kestrun_broadcaster_core::core {

namespace {
const log::Target LOG{"kestrun_broadcaster_core::core"};
}  // namespace

util::Result<void, api::CoreError> Core::set_mode(api::Mode mode) {
  // Held to the end, so that no identity change or maintenance reservation comes between the new
  // mode and the stopping and saving that belong to it. It is taken before the state lock, as
  // elsewhere.
  auto drive = util::lock(drive_lock);
  {
    auto st = state.lock();
    // Tested before `busy`, so asking for the current mode succeeds even on air.
    if (st->persisted.mode == mode) return {};
    if (st->busy()) return util::err(api::CoreError::on_air());
    st->persisted.mode = mode;
    st->persisted.standalone.on_air = false;
    // Work begun under the old mode compares its remembered generation with this one and drops its
    // result; `set_channel` does so.
    ++st->login_generation;
    ++st->persisted.role_state.epoch;
    st->programme.reset();
    st->last_titles.clear();
    st->push_backoff.clear();
    st->take_ack_nudged = false;
    st->config_needed = true;
    // A storage error stays visible, since a change of mode does not show that saving works again.
    if (!(st->last_error && st->last_error->kind() == api::CoreError::Kind::Storage)) st->last_error.reset();
  }
  stop_sinks();
  (void)persist();
  LOG.info("mode changed mode={}", json::enum_text(mode));
  heartbeat_now.notify_one();
  signals->mark_changed();
  return {};
}

util::Result<MaintenanceGuard, api::CoreError> Core::reserve_maintenance(const std::shared_ptr<Core>& core) {
  auto drive = util::lock(core->drive_lock);
  {
    auto st = core->state.lock();
    if (st->busy()) return util::err(api::CoreError::on_air());
    if (st->maintenance) return util::err(api::CoreError::maintenance());
    st->maintenance = true;
    ++st->persisted.role_state.epoch;
    LOG.info("maintenance reservation taken (going on air deferred)");
  }
  core->signals->mark_changed();
  // The guard is built only once the flag is set. A refused caller gets none, so it cannot end
  // another holder's reservation.
  return MaintenanceGuard(core);
}

// The answer may be outdated once the lock is released; the methods above therefore test again
// under their own locks.
bool Core::busy() {
  auto st = state.lock();
  return st->busy();
}

MaintenanceGuard& MaintenanceGuard::operator=(MaintenanceGuard&& other) noexcept {
  // Moving a guard onto itself must not release the reservation it still holds.
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

MaintenanceGuard::~MaintenanceGuard() { release(); }

void MaintenanceGuard::release() {
  // Emptying `core_` first makes a second call do nothing. Otherwise a guard released early would,
  // when destroyed, clear a reservation someone else had taken since.
  auto core = std::exchange(core_, nullptr);
  if (!core) return;
  {
    auto st = core->state.lock();
    st->maintenance = false;
  }
  LOG.info("maintenance reservation released");
  // Wakes the heartbeat loop now instead of after its wait, which can be 60 s.
  core->heartbeat_now.notify_one();
  core->signals->mark_changed();
}

}  // namespace kestrun_broadcaster_core::core
