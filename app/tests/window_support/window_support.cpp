/*
 * Puts the test process itself on a private desktop and lets sequential test code drive GTK and
 * WebKit there. gtk_desktop copies the session's variables into the process environment before GTK
 * reads them, so it has to run before a window or web view is made. No main loop is started here:
 * events are handled while pump_until turns the default context, which is also how run_js gets its
 * reply.
 */
#include "window_support/window_support.hpp"

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace kb_window_test {

kb_test::DisplaySession& gtk_desktop() {
  static kb_test::DisplaySession* session = [] {
    auto* s = new kb_test::DisplaySession();  // kept: GTK holds its display until the end
    for (const auto& entry : s->env()) {
      // The first '=' ends the key, so "DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/bus" keeps
      // "unix:path=/tmp/bus" whole as its value.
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

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto due = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > due) return false;
    // FALSE keeps an iteration from blocking: once nothing is pending, `done` and the deadline are
    // looked at again.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling pace; the loop ends on `done`
  }
  return true;
}

GtkWidget* find_toplevel(const std::function<bool(GtkWidget*)>& match) {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = all; l && !found; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    if (match(w)) found = w;
  }
  // Frees the list's links alone; the widgets stay GTK's, and the caller gets no reference to
  // drop.
  g_list_free(all);
  return found;
}

std::optional<std::string> run_js(WebKitWebView* view, const std::string& body, std::chrono::milliseconds limit) {
  struct Out {
    bool done = false;
    std::optional<std::string> text;
  } out;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Out*>(data);
        GError* error = nullptr;
        // Null when the script threw or the call failed, with the reason in `error`; a value is
        // ours to unref.
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (v) {
          char* s = jsc_value_to_string(v);
          o->text = s;
          g_free(s);
          g_object_unref(v);
        } else {
          o->text = std::string("js error: ") + (error ? error->message : "?");
        }
        if (error) g_error_free(error);
        o->done = true;
      },
      &out);
  if (!pump_until([&] { return out.done; }, limit)) return std::nullopt;
  return out.text;
}

}  // namespace kb_window_test
