#pragma once
// The core's start in the background, the two forwarders that carry its
// snapshots and levels to the page, the window's visibility that gates them,
// and the way out of the program.
//
// Window operations come through `MainWindow`, which the window shell
// registers with the application handle; each is posted to the main thread,
// since the toolkit may be touched there only, so every function here is
// safe from any thread.

#include "app/handle.hpp"
#include "shell/labels.hpp"

#include "api/error.hpp"
#include "api/options.hpp"
#include "core/broadcaster.hpp"
#include "util/result.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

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

// Starts the core on the thread "core-start" and returns at once.
void start_core(AppHandle& app);
// Called by "core-start" after a good start: the snapshot and levels forwarders.
void spawn_forwarders(AppHandle& app);
// Records whether the window can be seen; becoming visible re-sends the
// current snapshot.
void set_window_visible(AppHandle& app, bool visible);
// Shows, unminimises and focuses the window, then marks it visible.
void show_main_window(AppHandle& app);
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

// Sends an event to the page: a name of letters, digits, "-", "/", ":" and
// "_" only (anything else fails unsent) and its payload's JSON text.
kestrun_broadcaster_core::util::Result<void, std::string> emit_event(AppHandle& app, std::string_view name,
                                                                     std::string payload_json);
bool valid_event_name(std::string_view name);

// The core's start, replaced while the object lives (one at a time); the
// default is `Broadcaster::start`.
using CoreStarter = std::function<kestrun_broadcaster_core::util::Result<
    std::unique_ptr<kestrun_broadcaster_core::core::BroadcasterApi>, kestrun_broadcaster_core::api::CoreError>(
    kestrun_broadcaster_core::api::CoreOptions)>;
class CoreStartForTesting {
public:
  explicit CoreStartForTesting(CoreStarter starter);
  ~CoreStartForTesting();
  CoreStartForTesting(const CoreStartForTesting&) = delete;
  CoreStartForTesting& operator=(const CoreStartForTesting&) = delete;
};

}  // namespace kestrun_broadcaster_app::shell
