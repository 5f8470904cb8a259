#pragma once
// What the command families that reach the core share: the reply type and
// the core as each body gets it, taken by the dispatcher.

#include "core/broadcaster.hpp"
#include "ipc/command.hpp"

#include <memory>

namespace kestrun_broadcaster_app::commands {

using ipc::CommandResult;
using CoreHandle = std::shared_ptr<kestrun_broadcaster_core::core::BroadcasterApi>;

}  // namespace kestrun_broadcaster_app::commands
