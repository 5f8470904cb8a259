#pragma once
// Whether the desktop runs a tray host: some client of the session bus owns
// "org.kde.StatusNotifierWatcher". The answer goes to the shell's
// `tray_host_available`, which decides whether closing the window hides it
// (icon and host) or minimises it.
//
// The watcher runs on the main loop and never blocks it: its D-Bus calls are
// asynchronous and GLib completes them there. It keeps a session-bus
// connection of its own (made anew after a call over it fails; the
// process-wide bus cannot be remade), probes as soon as it starts, gives each
// probe 2 s from its start, connecting included, and waits 30 s after each
// probe before the next.

#include "app/handle.hpp"

namespace kestrun_broadcaster_app::tray {

// Starts the watcher; it runs until the process ends. `started_minimised`:
// the set-up left the window hidden ("--minimized"), so the first probe shows
// it when there is no tray icon or no host.
void watch_tray_host(AppHandle& app, bool started_minimised);

}  // namespace kestrun_broadcaster_app::tray
