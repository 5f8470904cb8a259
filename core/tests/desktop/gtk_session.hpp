#pragma once
// GTK in the test process, on a desktop of the test's own (Xvfb, openbox, a
// private session bus, HOME and XDG in a temporary directory). GTK opens one
// display per process, so the desktop is made once and kept until the
// process ends; ctest runs every test in a process of its own.

#include "support/display.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace desktop_test {

inline kb_test::DisplaySession& gtk_desktop() {
  static kb_test::DisplaySession* session = [] {
    auto* s = new kb_test::DisplaySession();  // kept: GTK holds its display until the end
    for (const auto& entry : s->env()) {
      const auto eq = entry.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = entry.substr(0, eq);
      if (key == "DISPLAY" || key == "HOME" || key.rfind("XDG_", 0) == 0 || key == "DBUS_SESSION_BUS_ADDRESS" ||
          key == "GDK_BACKEND" || key == "NO_AT_BRIDGE") {
        ::setenv(key.c_str(), entry.substr(eq + 1).c_str(), 1);
      }
    }
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("GTK_USE_PORTAL");
    if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("GTK cannot open " + s->display());
    return s;
  }();
  return *session;
}

// Runs the default main context (this thread's, GTK's) until `done` holds;
// false after `limit`.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto due = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > due) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling pace; the loop ends on `done`
  }
  return true;
}

// The first toplevel window for which `match` holds, or null.
inline GtkWidget* find_toplevel(const std::function<bool(GtkWidget*)>& match) {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = all; l && !found; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    if (match(w)) found = w;
  }
  g_list_free(all);
  return found;
}

}  // namespace desktop_test
