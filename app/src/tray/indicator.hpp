#pragma once
// The tray back end of the window shell: an AppIndicator (a
// StatusNotifierItem with its menu exported over D-Bus), from
// libayatana-appindicator3 or libappindicator3 loaded when the first tray is
// built. The program links neither: where the library or one of the
// functions it needs is missing, `build` fails with a text naming it, and
// the program runs on without a tray.

#include "tray/backend.hpp"

#include <memory>

namespace kestrun_broadcaster_app::tray {

// Main thread only, like every call of its icons.
std::shared_ptr<TrayBackend> indicator_backend();

}  // namespace kestrun_broadcaster_app::tray
