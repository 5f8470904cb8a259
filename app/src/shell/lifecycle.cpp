/*
 * Starts the core on its own thread, feeds its state to the page, the tray, telemetry and usage,
 * and takes the program down again. The start thread writes its outcome once into the shell's core
 * slot, and everything else reaches the core through `Shell::broadcaster()`, which hands out a
 * clone or an error text. Two coroutines then carry snapshots and levels to the page, gated by
 * `window_visible`. Leaving sets `quitting` first, then works on the main thread: hide, wait for
 * the start, shut down, leave.
 */
#include "shell/lifecycle.hpp"

#include "commands/errors.hpp"
#include "shell/shell.hpp"
#include "telemetry/telemetry.hpp"
#include "tray/tray.hpp"
#include "usage/usage.hpp"

#include "json/codec.hpp"
#include "log/log.hpp"
#include "runtime/async.hpp"
#include "util/thread.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <vector>
#include <mutex>
#include <optional>
#include <utility>

namespace kestrun_broadcaster_app::shell {

namespace kb = kestrun_broadcaster_core;

namespace {

const kb::log::Target LOG{"kestrun_broadcaster_app::shell"};
const kb::log::Target APP_LOG{"kestrun_broadcaster_app"};

// At most one levels event per 50 ms, so no more than 20 a second reach the page.
constexpr auto kLevelsSpacing = std::chrono::milliseconds(50);
constexpr auto kQuitWaitForStart = std::chrono::seconds(10);

std::mutex& starter_mutex() {
  static std::mutex m;
  return m;
}
// Read and written only with `starter_mutex` held.
CoreStarter& starter_override() {
  static CoreStarter s;
  return s;
}

// Returns a copy taken under the lock, so the start thread keeps a working starter even if the
// override is removed meanwhile. The default moves the started `Broadcaster` to the heap, to be
// held through its interface.
CoreStarter current_starter() {
  std::lock_guard guard(starter_mutex());
  if (starter_override()) return starter_override();
  return [](kb::api::CoreOptions options)
             -> kb::util::Result<std::unique_ptr<kb::core::BroadcasterApi>, kb::api::CoreError> {
    auto started = kb::core::Broadcaster::start(std::move(options));
    if (!started) return kb::util::err(std::move(started).error());
    return std::unique_ptr<kb::core::BroadcasterApi>(new kb::core::Broadcaster(std::move(started).value()));
  };
}

// The thread "core-start", kept so that quitting can wait for it.
struct StartThread {
  // Guards `handle`, which `start_core` fills and `leave_with` joins, possibly from different
  // threads.
  std::mutex mutex;
  kb::util::JoinHandle handle;
};

std::shared_ptr<StartThread> start_thread(AppHandle& app) {
  auto record = app.state<StartThread>();
  if (record) return record;
  app.manage<StartThread>(std::make_shared<StartThread>());
  return app.state<StartThread>();
}

// Runs inline when already on the main thread, so a job started from another job finishes before
// the outer one goes on. A posted job holds the window's shared pointer, which keeps it alive
// until the job has run.
void on_main(AppHandle& app, std::function<void(MainWindow&)> job) {
  auto window = app.state<MainWindow>();
  if (!window) return;
  if (app.main_thread()->is_current()) {
    job(*window);
    return;
  }
  app.main_thread()->post([window, job = std::move(job)] { job(*window); });
}

std::optional<std::string> radio_of(const kb::api::Snapshot& s) {
  if (!s.radio) return std::nullopt;
  return s.radio->codename;
}

asio::awaitable<void> forward_snapshots(AppHandle* app, std::shared_ptr<Shell> shell,
                                        std::unique_ptr<kb::core::BroadcasterApi> core) {
  // The reference points into `core`, which this coroutine owns, so it stays valid across every
  // wait.
  auto& rx = core->snapshots();
  std::optional<std::string> tagged;
  for (;;) {
    std::string text;
    std::optional<std::string> radio;
    kb::api::Snapshot snapshot;
    {
      // The snapshot is copied and the borrow ends with this block, before the slower work and the
      // wait below. Marking it as seen makes `async_changed` wait for a newer one.
      auto current = rx.borrow_and_mark();
      snapshot = *current;
    }
    radio = radio_of(snapshot);
    // A hidden window costs no JSON; `text` then stays empty and nothing is emitted. The tray,
    // telemetry and usage are still served.
    if (shell->window_visible.load()) text = kb::json::to_text(snapshot);
    // Telemetry is told only when the codename changes. Since `tagged` starts empty, a first
    // snapshot without a radio makes no call.
    if (radio != tagged) {
      telemetry::set_radio(radio);
      tagged = radio;
    }
    tray::update(*app, snapshot);
    if (auto usage = app->state<usage::Usage>(); usage && usage->sending()) usage->observe(snapshot);
    if (!text.empty() && shell->window_visible.load()) (void)emit_event(*app, "snapshot", std::move(text));
    auto next = co_await kb::runtime::async_changed(rx);
    if (!next) {
      LOG.warn("core snapshot channel closed");
      co_return;
    }
  }
}

asio::awaitable<void> forward_levels(AppHandle* app, std::shared_ptr<Shell> shell,
                                     std::unique_ptr<kb::core::BroadcasterApi> core) {
  auto& rx = core->levels();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Set one spacing back, so the first change is sent without delay.
  auto last = std::chrono::steady_clock::now() - kLevelsSpacing;
  for (;;) {
    auto next = co_await kb::runtime::async_changed(rx);
    if (!next) co_return;
    const auto due = last + kLevelsSpacing;
    // With the last event at 0 ms, a change at 20 ms waits until 50 ms, while one at 70 ms goes
    // out at once. The value is borrowed only after the wait, so changes that arrive during it
    // merge into the newest.
    if (std::chrono::steady_clock::now() < due) {
      timer.expires_at(due);
      co_await timer.async_wait(asio::use_awaitable);
    }
    std::string text;
    {
      auto current = rx.borrow_and_mark();
      text = kb::json::to_text(*current);
    }
    last = std::chrono::steady_clock::now();
    if (shell->window_visible.load()) (void)emit_event(*app, "levels", std::move(text));
  }
}

}  // namespace

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // Plain ASCII ranges, independent of the locale: "shell-error" passes, while a space, a dot or
    // any byte of a non-ASCII character fails.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

kb::util::Result<void, std::string> emit_event(AppHandle& app, std::string_view name, std::string payload_json) {
  if (!valid_event_name(name)) {
    return kb::util::err(std::string("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
  }
  return app.emit(name, std::move(payload_json));
}

CoreStartForTesting::CoreStartForTesting(CoreStarter starter) {
  std::lock_guard guard(starter_mutex());
  starter_override() = std::move(starter);
}

CoreStartForTesting::~CoreStartForTesting() {
  std::lock_guard guard(starter_mutex());
  // Clears the override rather than restoring an earlier one, hence one such object at a time.
  starter_override() = nullptr;
}

void start_core(AppHandle& app) {
  auto shell = app.state<Shell>();
  if (!shell) return;
  auto record = start_thread(app);
  CoreStarter starter = current_starter();
  AppHandle* handle = &app;
  auto thread = kb::util::spawn("core-start", [handle, shell, starter = std::move(starter)] {
    kb::api::CoreOptions options = shell->options;
    std::unique_ptr<kb::core::BroadcasterApi> core;
    std::optional<std::string> failure;
    // An exception leaving the thread's function would end the process, so it becomes a stored
    // failure that commands can report.
    try {
      auto started = starter(std::move(options));
      if (started) {
        core = std::move(started).value();
      } else {
        LOG.error("core failed to start: {}", started.error().display());
        failure = commands::core_error_json(started.error());
      }
    } catch (const std::exception& e) {
      LOG.error("core panicked while starting: {}", e.what());
      kb::util::report_caught("core-start", e.what());
      failure = commands::shell_error_json("core_unavailable", "the audio core panicked while starting");
    } catch (...) {
      LOG.error("core panicked while starting");
      kb::util::report_caught("core-start", "unknown exception");
      failure = commands::shell_error_json("core_unavailable", "the audio core panicked while starting");
    }
    if (failure) {
      (void)emit_event(*handle, "shell-error", kb::json::to_text(*failure));
      shell->core.store(std::move(*failure));
      return;
    }
    // The slot takes one outcome only; if it is already filled, this core is dropped and gets no
    // forwarders.
    if (!shell->core.store(std::move(core))) return;
    // Covers a quit that began during the start, including one that stopped waiting after 10 s. If
    // the quit is still waiting, it finds this core afterwards and calls `shutdown` again.
    if (shell->quitting.load()) {
      if (auto running = shell->broadcaster()) {
        LOG.info("the core started while quitting; shutting it down");
        running.value()->shutdown();
      }
      return;
    }
    spawn_forwarders(*handle);
  });
  if (!thread) {
    LOG.error("could not start the core thread: {}", thread.error());
    return;
  }
  std::lock_guard guard(record->mutex);
  record->handle = std::move(thread).value();
}

// Each forwarder gets its own clone, so neither depends on the other's lifetime.
void spawn_forwarders(AppHandle& app) {
  auto shell = app.state<Shell>();
  if (!shell) return;
  auto core = shell->broadcaster();
  if (!core) return;
  (void)app.runtime().spawn(forward_snapshots(&app, shell, core.value()->clone()));
  (void)app.runtime().spawn(forward_levels(&app, shell, core.value()->clone()));
}

void set_window_visible(AppHandle& app, bool visible) {
  auto shell = app.state<Shell>();
  if (!shell) return;
  // The exchange lets just one of several simultaneous callers see the change from hidden to
  // visible, so the snapshot is re-sent once. It is needed because the forwarder skips snapshots
  // while hidden and the next change may be far off.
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
  on_main(app, [&app](MainWindow& w) {
    w.show();
    w.unminimise();
    w.focus();
    set_window_visible(app, true);
  });
}

namespace {

// Quitting and restarting: the window hidden, the core's start waited for,
// a started core shut down, then `leave`.
void leave_with(AppHandle& app, std::function<void(MainWindow&)> leave) {
  auto shell = app.state<Shell>();
  // Set on the calling thread, before the main thread gets to the job, so a core that finishes
  // starting in between already sees it.
  if (shell) shell->quitting.store(true);
  on_main(app, [&app, shell, leave = std::move(leave)](MainWindow& w) {
    // The user sees the program go at once; what follows may take a while.
    w.hide();
    if (shell) shell->window_visible.store(false);
    if (auto record = app.state<StartThread>()) {
      std::lock_guard guard(record->mutex);
      // The handle is not valid when no start thread was recorded; then there is nothing to wait
      // for. The main thread blocks here, which is why the window is hidden first.
      if (record->handle.valid() && !record->handle.join_for(kQuitWaitForStart)) {
        APP_LOG.warn("the core is still starting after {} s; leaving without it",
                     std::chrono::duration_cast<std::chrono::seconds>(kQuitWaitForStart).count());
      }
    }
    if (shell) {
      if (auto core = shell->broadcaster()) {
        APP_LOG.info("shutting down the core");
        core.value()->shutdown();
      }
    }
    leave(w);
  });
}

}  // namespace

void quit_now(AppHandle& app) {
  LOG.info("quit requested");
  leave_with(app, [](MainWindow& w) { w.exit(0); });
}

void restart_now(AppHandle& app, std::filesystem::path program) {
  LOG.info("restarting into {}", program);
  leave_with(app, [program = std::move(program)](MainWindow& w) { w.restart(program); });
}

// The kernel ends each argument with a NUL, so "app\0\0-v\0" is read as "app", an empty argument
// and "-v". On failure the descriptors above 2 are already closed, so the caller can't go on using
// its files or sockets.
std::string exec_in_place(const std::filesystem::path& program) {
  // The arguments as the kernel keeps them: the original ones, unchanged.
  std::vector<std::string> args;
  {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string arg;
    while (std::getline(in, arg, '\0')) args.push_back(arg);
  }
  if (args.empty()) args.push_back(program.string());
  std::vector<char*> argv;
  // These pointers refer to the strings in `args`, which must stay unchanged until `execv`.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Nothing of this process (the lock of "core.lock", sockets) may live on
  // in the new one.
  ::close_range(3, ~0U, 0);
  ::execv(program.c_str(), argv.data());
  return std::strerror(errno);
}

void request_quit(AppHandle& app) {
  auto shell = app.state<Shell>();
  // Without a running core nothing is on air, so there is nothing to lose.
  bool on_air = false;
  if (shell) {
    // A core still starting or failed gives an error here and counts as off air.
    if (auto core = shell->broadcaster()) on_air = core.value()->role() == kb::api::Role::OnAir;
  }
  if (!on_air) {
    quit_now(app);
    return;
  }
  show_main_window(app);
  // `shell` can't be null here, since `on_air` becomes true only with one. The texts are copied
  // because the job may run later, after the labels were replaced.
  ShellLabels labels = shell->labels();
  AppHandle* handle = &app;
  on_main(app, [handle, labels = std::move(labels)](MainWindow& w) {
    w.ask_quit(labels, [handle](bool confirmed) {
      // Declining changes nothing: `quitting` is set only in `leave_with`, so the broadcast and
      // the forwarders carry on.
      if (!confirmed) return;
      LOG.warn("quit confirmed while on air");
      quit_now(*handle);
    });
  });
}

}  // namespace kestrun_broadcaster_app::shell
