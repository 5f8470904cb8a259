#pragma once
// What the window's tests share: GTK in the test process on a desktop of the
// test's own (Xvfb, openbox, a private session bus, HOME and XDG in a
// temporary directory), the main loop run until a condition holds, and a
// script run in a web view. Only tests that open a window link this; it
// brings GTK and WebKit with it.

#include "support/display.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace kb_window_test {

// The desktop of this process, made and entered (its DISPLAY, bus, HOME and
// XDG variables set, GTK initialised on it) the first time. GTK opens one
// display per process, so it is kept until the process ends; ctest runs
// every suite in a process of its own.
kb_test::DisplaySession& gtk_desktop();

// Runs the default main context (this thread's, GTK's) until `done` holds;
// false after `limit`, which only ends a wait that has failed: a busy machine
// may take many times what a quiet one does.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60));

// The first toplevel window for which `match` holds, or null.
GtkWidget* find_toplevel(const std::function<bool(GtkWidget*)>& match);

// Runs `body` as an async function in `view`'s page, the main loop turning
// meanwhile, and gives its result as text ("js error: ..." when it threw);
// nothing when no answer came within `limit`.
std::optional<std::string> run_js(WebKitWebView* view, const std::string& body,
                                  std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace kb_window_test
