#pragma once
// The log-in and on-air family: the bodies of the commands that reach the
// core. Each gets its arguments read and normalised by the dispatcher's
// table and, unless it says otherwise, the core already taken; it writes its
// log lines, calls one core operation and turns the outcome into the reply's
// JSON or the error text. The other families (titles, loudness, standalone,
// window, cloud, updater) have their own files beside this one.

#include "commands/core_handle.hpp"

#include "runtime/runtime.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace kestrun_broadcaster_app::commands {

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

}  // namespace kestrun_broadcaster_app::commands
