#pragma once
// The bodies of the commands that reach the core. Each gets its arguments
// read and normalised by the dispatcher's table and, unless it says
// otherwise, the core already taken; it writes its log lines, calls one core
// operation and turns the outcome into the reply's JSON or the error text.

#include "api/profile.hpp"
#include "core/broadcaster.hpp"
#include "ipc/command.hpp"
#include "runtime/runtime.hpp"
#include "shell/shell.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace kestrun_broadcaster_app::commands {

using ipc::CommandResult;
using CoreHandle = std::shared_ptr<kestrun_broadcaster_core::core::BroadcasterApi>;

// ---- log-in and on air (log target kestrun_broadcaster_app::commands) ----
asio::awaitable<CommandResult> login(CoreHandle core, std::string username, std::string password,
                                     std::optional<std::string> radio);
asio::awaitable<CommandResult> logout(CoreHandle core);
asio::awaitable<CommandResult> go_on_air(CoreHandle core);
CommandResult local_stop(const CoreHandle& core);
asio::awaitable<CommandResult> set_gain_db(CoreHandle core, float gain_db);
asio::awaitable<CommandResult> set_input_device(CoreHandle core, std::optional<std::string> device);
asio::awaitable<CommandResult> set_channel(CoreHandle core, std::string slug);
// The listing runs on `pool`'s blocking pool.
asio::awaitable<CommandResult> list_input_devices(CoreHandle core, kestrun_broadcaster_core::runtime::Handle pool,
                                                  std::optional<bool> refresh);
CommandResult get_snapshot(const CoreHandle& core);

// ---- titles ----
CommandResult set_manual_title(const CoreHandle& core, std::optional<std::string> title);
// Logs its line first, then takes the core itself.
CommandResult set_nowplaying_file(const shell::Shell& shell, std::optional<std::string> path);

}  // namespace kestrun_broadcaster_app::commands

namespace kestrun_broadcaster_app::commands_loudness {

// Log target kestrun_broadcaster_app::commands_loudness.
ipc::CommandResult set_loudness(const commands::CoreHandle& core, bool enabled, float target_lufs);

}  // namespace kestrun_broadcaster_app::commands_loudness

namespace kestrun_broadcaster_app::commands_standalone {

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

}  // namespace kestrun_broadcaster_app::commands_standalone
