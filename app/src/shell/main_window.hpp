#pragma once
// The main window as the shell sees it, and its visibility, which gates the
// snapshots and levels sent to the page.
//
// Window operations come through `MainWindow`, which the window shell
// registers with the application handle; each is posted to the main thread,
// since the toolkit may be touched there only, so every function here is
// safe from any thread.

#include "app/handle.hpp"
#include "shell/labels.hpp"

#include <filesystem>
#include <functional>

namespace kestrun_broadcaster_app::shell {

// The main window as the shell state sees it. Called on the main thread only.
class MainWindow {
public:
  virtual ~MainWindow() = default;
  virtual void show() = 0;
  virtual void unminimise() = 0;
  virtual void focus() = 0;
  virtual void hide() = 0;
  virtual void minimise() = 0;
  // Ends the main loop; the process then exits with `code`.
  virtual void exit(int code) = 0;
  // Ends the main loop and starts `program` in this process's place with the
  // original arguments. A window that cannot exits with code 0.
  virtual void restart(const std::filesystem::path& program) {
    (void)program;
    exit(0);
  }
  // Opens the confirmation to quit while on air, with `labels`' texts, and
  // returns at once. `answer` is called later on the main thread, once, with
  // true only for the confirm button (cancel or a closed dialog: false).
  virtual void ask_quit(const ShellLabels& labels, std::function<void(bool confirmed)> answer) = 0;
};

// Runs `job` with the registered window on the main thread: at once when
// called there, posted otherwise; dropped without a window.
void on_main_window(AppHandle& app, std::function<void(MainWindow&)> job);
// Records whether the window can be seen; becoming visible re-sends the
// current snapshot.
void set_window_visible(AppHandle& app, bool visible);
// Shows, unminimises and focuses the window, then marks it visible.
void show_main_window(AppHandle& app);

}  // namespace kestrun_broadcaster_app::shell
