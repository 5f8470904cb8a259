#pragma once
// The titles' commands: the manual title and the now-playing file (log
// target kestrun_broadcaster_app::commands).

#include "commands/core_handle.hpp"
#include "shell/shell.hpp"

#include <optional>
#include <string>

namespace kestrun_broadcaster_app::commands {

CommandResult set_manual_title(const CoreHandle& core, std::optional<std::string> title);
// Logs its line first, then takes the core itself.
CommandResult set_nowplaying_file(const shell::Shell& shell, std::optional<std::string> path);

}  // namespace kestrun_broadcaster_app::commands
