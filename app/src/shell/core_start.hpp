#pragma once
// The core's start in the background, on the thread "core-start": its
// outcome goes into the shared record, a failure to the page, and a good
// start spawns the forwarders (shell/forwarders.hpp).

#include "app/handle.hpp"

#include "api/error.hpp"
#include "api/options.hpp"
#include "core/broadcaster.hpp"
#include "util/result.hpp"

#include <chrono>
#include <functional>
#include <memory>

namespace kestrun_broadcaster_app::shell {

// Starts the core on the thread "core-start" and returns at once.
void start_core(AppHandle& app);
// Waits up to `limit` for a "core-start" still running; false when it still
// runs after that (true also when none was started).
bool wait_for_core_start(AppHandle& app, std::chrono::milliseconds limit);

// The core's start, replaced while the object lives (one at a time); the
// default is `Broadcaster::start`.
using CoreStarter = std::function<kestrun_broadcaster_core::util::Result<
    std::unique_ptr<kestrun_broadcaster_core::core::BroadcasterApi>, kestrun_broadcaster_core::api::CoreError>(
    kestrun_broadcaster_core::api::CoreOptions)>;
class CoreStartForTesting {
public:
  explicit CoreStartForTesting(CoreStarter starter);
  ~CoreStartForTesting();
  CoreStartForTesting(const CoreStartForTesting&) = delete;
  CoreStartForTesting& operator=(const CoreStartForTesting&) = delete;
};

}  // namespace kestrun_broadcaster_app::shell
