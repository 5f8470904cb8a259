#pragma once
// The bodies of "check_update" and "install_update", and what they keep in
// the shell between them: the pending update, the flag of the install under
// way, and the core's maintenance hold from the download's end to the
// restart.

#include "app/desktop.hpp"
#include "app/handle.hpp"
#include "updater/updater.hpp"

#include "core/broadcaster.hpp"
#include "util/clock.hpp"

#include <asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestrun_broadcaster_app::commands {

// The reply of "check_update".
struct UpdateInfo {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> date;
};
// Compact, keys in order, absent values as null.
std::string to_json(const UpdateInfo& info);
UpdateInfo info_of(const updater::UpdateHandle& handle);

// "2025-03-01 14:30:15.25 +02:00:00": the time in the offset it was given
// with, the fraction without its trailing zeros (at least one digit).
std::string render_date(const kestrun_broadcaster_core::util::DateTimeWithOffset& t);

// Why a busy device is refused: on air, or in a handover that involves it.
std::string busy_error(kestrun_broadcaster_core::core::BroadcasterApi& core);

// Ends the application and starts `program` in its place; the hold keeps
// the core off air until the process goes. Called on a run-time worker.
using Restart = std::function<void(AppHandle& app, const std::filesystem::path& program,
                                   kestrun_broadcaster_core::core::MaintenanceHold hold)>;

asio::awaitable<JsonResult> check_update(AppHandle& app, updater::Settings settings);
// Never answers when it succeeds: the application restarts.
asio::awaitable<JsonResult> install_update(AppHandle& app,
                                           std::shared_ptr<kestrun_broadcaster_core::core::BroadcasterApi> core,
                                           updater::Settings settings, Restart restart);

}  // namespace kestrun_broadcaster_app::commands
