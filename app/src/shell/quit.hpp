#pragma once
// The ways out of the program: quitting, with a confirmation while on air,
// and restarting into an installed update.

#include "app/handle.hpp"

#include <filesystem>
#include <string>

namespace kestrun_broadcaster_app::shell {

// Leaves now: sets `quitting`, hides the window, waits up to 10 s for a core
// still starting (its thread shuts it down), shuts a started core down and
// ends the process with code 0.
void quit_now(AppHandle& app);
// Leaves as `quit_now` does, but the window then starts `program` in this
// process's place (the installed update).
void restart_now(AppHandle& app, std::filesystem::path program);
// Starts `program` in this process's place with the arguments this process
// was started with, every descriptor above 2 closed; returns only when that
// fails, with the system's error text.
std::string exec_in_place(const std::filesystem::path& program);
// The page's or the tray's wish to quit. Quits at once unless the core runs
// and is on air; then it shows the window, opens the confirmation with the
// current labels and returns: only a confirmation quits, whatever the core
// did meanwhile. Each request while on air opens a confirmation of its own.
void request_quit(AppHandle& app);

}  // namespace kestrun_broadcaster_app::shell
