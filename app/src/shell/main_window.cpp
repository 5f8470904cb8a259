// The main window through the shell: every operation is posted to the main
// thread, where the toolkit lives, so the commands and the tray may ask for
// it from any thread.

#include "shell/main_window.hpp"

#include "shell/events.hpp"
#include "shell/shell.hpp"

#include "json/codec.hpp"

#include <string>
#include <utility>

namespace kestrun_broadcaster_app::shell {

namespace kb = kestrun_broadcaster_core;

void on_main_window(AppHandle& app, std::function<void(MainWindow&)> job) {
  auto window = app.state<MainWindow>();
  if (!window) return;
  if (app.main_thread()->is_current()) {
    job(*window);
    return;
  }
  app.main_thread()->post([window, job = std::move(job)] { job(*window); });
}

void set_window_visible(AppHandle& app, bool visible) {
  auto shell = app.state<Shell>();
  if (!shell) return;
  const bool was = shell->window_visible.exchange(visible);
  if (!visible || was) return;
  auto core = shell->broadcaster();
  if (!core) return;
  std::string text;
  {
    auto current = core.value()->snapshots().borrow();
    text = kb::json::to_text(*current);
  }
  (void)emit_event(app, "snapshot", std::move(text));
}

void show_main_window(AppHandle& app) {
  on_main_window(app, [&app](MainWindow& w) {
    w.show();
    w.unminimise();
    w.focus();
    set_window_visible(app, true);
  });
}

}  // namespace kestrun_broadcaster_app::shell
