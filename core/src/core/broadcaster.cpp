// The handle's own part (core/broadcaster.hpp): the core started behind it,
// each handle's receivers, and the calls it answers from the core directly.

#include "core/broadcaster.hpp"

namespace kestrun_broadcaster_core::core {

util::Result<Broadcaster, api::CoreError> Broadcaster::start(api::CoreOptions options) {
  auto core = Core::start(std::move(options));
  if (!core) return util::err(std::move(core).error());
  return Broadcaster(std::move(core).value());
}

Broadcaster::Broadcaster(std::shared_ptr<Core> core)
    : core_(std::move(core)), snapshots_(core_->snapshot_tx.subscribe()), levels_(core_->levels_rx) {}

void Broadcaster::shutdown() { core_->shutdown(); }

api::Snapshot Broadcaster::snapshot() { return core_->build_snapshot(true); }

api::Role Broadcaster::role() {
  auto st = core_->state.lock();
  return st->role();
}

}  // namespace kestrun_broadcaster_core::core
