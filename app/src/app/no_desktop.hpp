#pragma once
// The desktop of a program without a window. It answers the release check's
// and the usage statistics' commands for real, so it sits above those
// services.

#include "app/desktop.hpp"

#include <memory>

namespace kestrun_broadcaster_app {

// A desktop without a window: the dialog is never shown (cancelled), start
// at login and the updater are not there, there is no tray, quitting only
// sets the shell's flag.
std::shared_ptr<Desktop> no_desktop();

}  // namespace kestrun_broadcaster_app
