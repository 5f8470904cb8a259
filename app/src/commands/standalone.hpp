#pragma once
// The stand-alone mode's commands: the mode and the server profiles.

#include "commands/core_handle.hpp"

#include "api/profile.hpp"
#include "runtime/runtime.hpp"

#include <asio/awaitable.hpp>

#include <optional>
#include <string>

namespace kestrun_broadcaster_app::commands {

// Log target kestrun_broadcaster_app::commands_standalone.
ipc::CommandResult set_mode(const commands::CoreHandle& core, kestrun_broadcaster_core::api::Mode mode);
ipc::CommandResult list_profiles(const commands::CoreHandle& core);
// The core calls of these two run on `pool`'s blocking pool.
asio::awaitable<ipc::CommandResult> save_profile(commands::CoreHandle core,
                                                 kestrun_broadcaster_core::runtime::Handle pool,
                                                 kestrun_broadcaster_core::api::ServerProfile profile,
                                                 std::optional<std::string> password);
asio::awaitable<ipc::CommandResult> delete_profile(commands::CoreHandle core,
                                                   kestrun_broadcaster_core::runtime::Handle pool, std::string id);
asio::awaitable<ipc::CommandResult> test_connection(commands::CoreHandle core,
                                                    kestrun_broadcaster_core::api::ServerProfile profile,
                                                    std::optional<std::string> password);

}  // namespace kestrun_broadcaster_app::commands
