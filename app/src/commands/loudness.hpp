#pragma once
// The loudness command.

#include "commands/core_handle.hpp"

namespace kestrun_broadcaster_app::commands {

// Log target kestrun_broadcaster_app::commands_loudness.
ipc::CommandResult set_loudness(const commands::CoreHandle& core, bool enabled, float target_lufs);

}  // namespace kestrun_broadcaster_app::commands
