// The core starts on a thread of its own because its start reads files and
// may wait for the keychain: the window comes up at once, and every command
// that needs the core is refused with a clear text until it is there.

#include "shell/core_start.hpp"

#include "app/errors.hpp"
#include "shell/events.hpp"
#include "shell/forwarders.hpp"
#include "shell/shell.hpp"

#include "json/codec.hpp"
#include "log/log.hpp"
#include "util/thread.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace kestrun_broadcaster_app::shell {

namespace kb = kestrun_broadcaster_core;

namespace {

// Runs a replaceable starter on a background thread and puts its outcome, a running core or the
// failure's JSON, into the Shell record. Shell must be registered before start_core, which
// otherwise returns without doing anything. The thread shares ownership of that record and has its
// own copy of the starter, but holds the application handle as a bare pointer. The thread's own
// handle is kept in a StartThread record, where wait_for_core_start finds it.
const kb::log::Target LOG{"kestrun_broadcaster_app::shell"};

std::mutex& starter_mutex() {
  // Being local to the function, the mutex is created on first use, whichever thread comes first.
  static std::mutex m;
  return m;
}
CoreStarter& starter_override() {
  static CoreStarter s;
  return s;
}

// Returns a copy, so the lock is not held during the start and the override may be removed while a
// start still uses it.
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
  // Guards the handle, which start_core writes and wait_for_core_start reads.
  std::mutex mutex;
  kb::util::JoinHandle handle;
};

std::shared_ptr<StartThread> start_thread(AppHandle& app) {
  auto record = app.state<StartThread>();
  if (record) return record;
  app.manage<StartThread>(std::make_shared<StartThread>());
  // The record is read back instead of returning the new one, so the caller gets whichever record
  // the handle actually holds.
  return app.state<StartThread>();
}

}  // namespace

CoreStartForTesting::CoreStartForTesting(CoreStarter starter) {
  std::lock_guard guard(starter_mutex());
  starter_override() = std::move(starter);
}

CoreStartForTesting::~CoreStartForTesting() {
  std::lock_guard guard(starter_mutex());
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
    // Exceptions are turned into a stored failure like a refused start, so the record gets an
    // outcome either way.
    try {
      auto started = starter(std::move(options));
      if (started) {
        core = std::move(started).value();
      } else {
        LOG.error("core failed to start: {}", started.error().display());
        failure = core_error_json(started.error());
      }
    } catch (const std::exception& e) {
      LOG.error("core panicked while starting: {}", e.what());
      kb::util::report_caught("core-start", e.what());
      failure = shell_error_json("core_unavailable", "the audio core panicked while starting");
    } catch (...) {
      LOG.error("core panicked while starting");
      kb::util::report_caught("core-start", "unknown exception");
      failure = shell_error_json("core_unavailable", "the audio core panicked while starting");
    }
    if (failure) {
      (void)emit_event(*handle, "shell-error", kb::json::to_text(*failure));
      shell->core.store(std::move(*failure));
      return;
    }
    // When the record refuses the core, the thread ends here and no forwarders are spawned.
    if (!shell->core.store(std::move(core))) return;
    // Looked at after the store, so a quit that began during a slow start is noticed here: the
    // core is shut down at once and the forwarders are skipped.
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

bool wait_for_core_start(AppHandle& app, std::chrono::milliseconds limit) {
  auto record = app.state<StartThread>();
  if (!record) return true;
  std::lock_guard guard(record->mutex);
  // A record without a valid handle, as after a failed spawn, counts as finished, so there is
  // nothing to wait for.
  return !record->handle.valid() || record->handle.join_for(limit);
}

}  // namespace kestrun_broadcaster_app::shell
