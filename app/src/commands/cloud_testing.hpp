#pragma once
// Test seam of the cloud commands' set-up: the product never includes this
// header.

#include "app/handle.hpp"
#include "util/result.hpp"
#include "util/thread.hpp"

#include <functional>
#include <string>

namespace kestrun_broadcaster_app::commands {

// How "cloud-start" is started: `util::spawn` in the product. A test keeps
// the handle to join the thread, or refuses it.
using SpawnForTesting = std::function<kestrun_broadcaster_core::util::Result<kestrun_broadcaster_core::util::JoinHandle,
                                                                             std::string>(std::string name,
                                                                                          std::function<void()> body)>;

// `setup` with another way to start the thread; the handle given back is not
// detached here.
void setup_with_spawn_for_testing(AppHandle& app, const SpawnForTesting& spawn);

}  // namespace kestrun_broadcaster_app::commands
