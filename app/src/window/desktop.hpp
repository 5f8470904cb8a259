#pragma once
// The desktop of the real window: what the commands reach through the
// application handle (app/desktop.hpp) when the program runs with its window.

#include "app/desktop.hpp"

#include <memory>

namespace kestrun_broadcaster_app::window {

// The file picker, start at login, quitting, the tray and the updater are
// the window's own; the release check and the usage statistics answer as in
// a program without a window, since they need none.
std::shared_ptr<Desktop> window_desktop();

}  // namespace kestrun_broadcaster_app::window
