// Whether a tray host shows the icon decides what closing the window does, and
// hosts come and go with the desktop: the watcher asks again and again on the
// main loop, never blocking it, over a bus connection of its own that it
// makes anew when a call fails.

#include "tray/host_watch.hpp"
#include "tray/host_watch_testing.hpp"

#include "shell/main_window.hpp"
#include "shell/shell.hpp"
#include "tray/tray.hpp"

#include "log/log.hpp"
#include "util/result.hpp"

#include <gio/gio.h>

#include <atomic>
#include <utility>

namespace kestrun_broadcaster_app::tray {

namespace kb = kestrun_broadcaster_core;

namespace {

const kb::log::Target LOG{"kestrun_broadcaster_app::platform"};

const char* const kHostName = "org.kde.StatusNotifierWatcher";

struct Settings {
  std::optional<std::string> bus_address;  // none: the session bus's
  std::chrono::milliseconds period{30000};
  std::chrono::milliseconds bound{2000};
};

// The session bus's address as the environment names it. GLib would start a
// bus of its own (X11 autolaunch) where none is named, blocking the loop: the
// watcher looks only where a session's bus is announced.
kb::util::Result<std::string, std::string> session_bus_address() {
  const char* named = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (named && *named) return std::string(named);
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) {
    gchar* socket = g_build_filename(runtime, "bus", nullptr);
    const bool there = g_file_test(socket, G_FILE_TEST_EXISTS);
    gchar* escaped = g_dbus_address_escape_value(socket);
    std::string address = std::string("unix:path=") + escaped;
    g_free(escaped);
    g_free(socket);
    if (there) return address;
  }
  return kb::util::err(std::string("DBUS_SESSION_BUS_ADDRESS is not set and there is no bus in XDG_RUNTIME_DIR"));
}

}  // namespace

// Lives on the main thread: every member is touched there only, but for the
// two counters tests read.
class Watcher : public std::enable_shared_from_this<Watcher> {
public:
  Watcher(AppHandle& app, bool started_minimised, Settings settings)
      : app_(app), minimised_(started_minimised), settings_(std::move(settings)),
        context_(g_main_context_ref_thread_default()) {}
  ~Watcher() {
    if (connection_) g_object_unref(connection_);
    g_main_context_unref(context_);
  }

  void start() { probe(); }

  void stop() {
    stopped_ = true;
    end_probe();
    if (sleep_) {
      g_source_destroy(sleep_);
      g_source_unref(sleep_);
      sleep_ = nullptr;
    }
  }

  std::atomic<int> probes{0};
  std::atomic<int> connections{0};

private:
  // What an asynchronous step's callback needs: the watcher, and which probe
  // it belongs to (an abandoned probe's late answers are dropped).
  struct Pending {
    std::shared_ptr<Watcher> self;
    unsigned probe;
  };

  GSource* timer(std::chrono::milliseconds after, GSourceFunc fn) {
    GSource* source = g_timeout_source_new(static_cast<guint>(after.count()));
    g_source_set_callback(source, fn, this, nullptr);
    g_source_attach(source, context_);
    return source;
  }

  void probe() {
    if (stopped_) return;
    ++probe_id_;
    cancel_ = g_cancellable_new();
    bound_ = timer(settings_.bound, [](gpointer self) -> gboolean {
      // Out of time: the pending step is abandoned where it stands; a
      // connection already kept stays kept.
      static_cast<Watcher*>(self)->finish(false);
      return G_SOURCE_REMOVE;
    });
    if (connection_) {
      call();
      return;
    }
    auto address = settings_.bus_address ? kb::util::Result<std::string, std::string>(*settings_.bus_address)
                                         : session_bus_address();
    if (!address) {
      LOG.debug("tray host probe: no session bus: {}", address.error());
      finish(false);
      return;
    }
    g_dbus_connection_new_for_address(
        address.value().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel_, on_connected, new Pending{shared_from_this(), probe_id_});
  }

  static void on_connected(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* error = nullptr;
    GDBusConnection* made = g_dbus_connection_new_for_address_finish(result, &error);
    Watcher& w = *pending->self;
    const bool current = !w.stopped_ && pending->probe == w.probe_id_ && w.cancel_;
    if (!made) {
      if (current) {
        LOG.debug("tray host probe: no session bus: {}", error ? error->message : "unknown");
        w.finish(false);
      }
      if (error) g_error_free(error);
      return;
    }
    w.connections.fetch_add(1);
    if (w.connection_) g_object_unref(w.connection_);
    // Kept even when its probe has run out of time meanwhile.
    w.connection_ = made;
    if (current) w.call();
  }

  void call() {
    g_dbus_connection_call(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", g_variant_new("(s)", kHostName), G_VARIANT_TYPE("(b)"),
                           G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(settings_.bound.count()), cancel_, on_reply,
                           new Pending{shared_from_this(), probe_id_});
  }

  static void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    Watcher& w = *pending->self;
    const bool current = !w.stopped_ && pending->probe == w.probe_id_ && w.cancel_;
    if (!current) {
      if (reply) g_variant_unref(reply);
      if (error) g_error_free(error);
      return;
    }
    if (!reply) {
      LOG.debug("tray host probe failed: {}", error ? error->message : "unknown");
      if (error) g_error_free(error);
      // The next probe connects anew.
      if (w.connection_ == G_DBUS_CONNECTION(source)) {
        g_object_unref(w.connection_);
        w.connection_ = nullptr;
      }
      w.finish(false);
      return;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    w.finish(owned != FALSE);
  }

  // Ends the running probe: its time bound and whatever it still waits for.
  void end_probe() {
    if (bound_) {
      g_source_destroy(bound_);
      g_source_unref(bound_);
      bound_ = nullptr;
    }
    if (cancel_) {
      g_cancellable_cancel(cancel_);
      g_object_unref(cancel_);
      cancel_ = nullptr;
    }
  }

  void finish(bool available) {
    end_probe();
    if (stopped_) return;
    auto shell = app_.state<shell::Shell>();
    if (shell) {
      const bool before = shell->tray_host_available.exchange(available);
      const bool created = tray::created(app_);
      if (available != before || first_) LOG.info("tray: created={} host_available={}", created, available);
      if (first_ && minimised_ && (!created || !available)) shell::show_main_window(app_);
    }
    first_ = false;
    probes.fetch_add(1);
    sleep_ = timer(settings_.period, [](gpointer self) -> gboolean {
      auto& w = *static_cast<Watcher*>(self);
      g_source_unref(w.sleep_);
      w.sleep_ = nullptr;
      w.probe();
      return G_SOURCE_REMOVE;
    });
  }

  AppHandle& app_;
  const bool minimised_;
  const Settings settings_;
  GMainContext* context_;
  GDBusConnection* connection_ = nullptr;
  GCancellable* cancel_ = nullptr;  // the running probe's; null between probes
  GSource* bound_ = nullptr;
  GSource* sleep_ = nullptr;
  unsigned probe_id_ = 0;
  bool first_ = true;
  bool stopped_ = false;
};

namespace {

std::shared_ptr<Watcher> start_on_main(AppHandle& app, bool minimised, Settings settings) {
  auto watcher = std::make_shared<Watcher>(app, minimised, std::move(settings));
  watcher->start();
  return watcher;
}

}  // namespace

void watch_tray_host(AppHandle& app, bool started_minimised) {
  AppHandle* handle = &app;
  app.main_thread()->post([handle, started_minimised] {
    // Never stopped; the application handle keeps it for the process's life.
    handle->manage<Watcher>(start_on_main(*handle, started_minimised, Settings{}));
  });
}

TrayHostWatchForTesting::TrayHostWatchForTesting(AppHandle& app, bool started_minimised,
                                                 WatchSettingsForTesting settings)
    : app_(app) {
  Settings s{settings.bus_address, settings.period, settings.bound};
  if (app.main_thread()->is_current()) {
    watcher_ = start_on_main(app, started_minimised, std::move(s));
    return;
  }
  std::atomic<bool> done{false};
  app.main_thread()->post([&] {
    watcher_ = start_on_main(app, started_minimised, std::move(s));
    done.store(true);
  });
  while (!done.load()) g_usleep(1000);
}

TrayHostWatchForTesting::~TrayHostWatchForTesting() {
  if (app_.main_thread()->is_current()) {
    watcher_->stop();
    return;
  }
  std::atomic<bool> done{false};
  app_.main_thread()->post([&] {
    watcher_->stop();
    done.store(true);
  });
  while (!done.load()) g_usleep(1000);
}

int TrayHostWatchForTesting::probes() const { return watcher_->probes.load(); }
int TrayHostWatchForTesting::connections() const { return watcher_->connections.load(); }

}  // namespace kestrun_broadcaster_app::tray
