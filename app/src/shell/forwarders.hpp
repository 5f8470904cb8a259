#pragma once
// The two forwarders that carry the core's snapshots and levels onwards,
// spawned on the application's run time once the core has started. Each
// snapshot goes first to the readers the set-up registered (the tray, the
// crash reports' radio tag, the usage statistics), in their order, then to
// the page while the window can be seen; levels go to the page alone, at
// most one every 50 ms.

#include "app/handle.hpp"

#include "api/snapshot.hpp"

#include <functional>
#include <vector>

namespace kestrun_broadcaster_app::shell {

// Called by the snapshot forwarder with every snapshot it takes, one call at
// a time; it must not wait.
using SnapshotReader = std::function<void(const kestrun_broadcaster_core::api::Snapshot&)>;

// The readers every snapshot goes to, registered once, before the core
// starts; a second registration is refused (false).
bool set_snapshot_readers(AppHandle& app, std::vector<SnapshotReader> readers);

// Called by "core-start" after a good start: the snapshot and levels forwarders.
void spawn_forwarders(AppHandle& app);

}  // namespace kestrun_broadcaster_app::shell
