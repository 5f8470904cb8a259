#include "inhibit/sleep_inhibitor.hpp"
#include "inhibit/sleep_inhibitor_testing.hpp"

#include "log/log.hpp"
#include "util/result.hpp"
#include "util/text.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>

namespace kestrun_broadcaster_core::inhibit {
namespace {

const log::Target LOG{"kestrun_broadcaster_core::inhibit"};

// Our own limits on opening a connection to the system bus and on one
// "Inhibit" call. An attempt takes at most both, and hold() makes two, so a
// thread that release() left behind ends by itself within 40 s.
constexpr int kCallTimeoutMs = 10000;
std::atomic<int> g_connect_timeout_ms{kCallTimeoutMs};

std::string take_message(GError* error) {
  std::string text = (error != nullptr && error->message != nullptr) ? error->message : "unknown D-Bus error";
  if (error != nullptr) g_error_free(error);
  return text;
}

struct Connecting {
  GDBusConnection* bus = nullptr;
  GError* error = nullptr;
  bool done = false;
};

// Opens a connection to `address` within the connect limit. The blocking
// variant of the client library has no limit of its own: a bus that accepts
// and never answers would hold the thread for good. The asynchronous one runs
// on a main context of this thread's own, where a timer cancels it; the
// cancellation reaches every step of the set-up (connecting, authenticating,
// "Hello"), so the wait below ends soon after the timer.
util::Result<GDBusConnection*, std::string> connect_within_limit(const char* address) {
  const int limit_ms = g_connect_timeout_ms.load();
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GCancellable* cancel = g_cancellable_new();
  GSource* timer = g_timeout_source_new(static_cast<guint>(limit_ms));
  g_source_set_callback(
      timer,
      [](gpointer c) -> gboolean {
        g_cancellable_cancel(static_cast<GCancellable*>(c));
        return G_SOURCE_REMOVE;
      },
      cancel, nullptr);
  g_source_attach(timer, context);

  Connecting state;
  g_dbus_connection_new_for_address(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancel,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* st = static_cast<Connecting*>(data);
        st->bus = g_dbus_connection_new_for_address_finish(result, &st->error);
        st->done = true;
      },
      &state);
  while (!state.done) g_main_context_iteration(context, TRUE);

  const bool timed_out = g_cancellable_is_cancelled(cancel);
  g_source_destroy(timer);
  g_source_unref(timer);
  g_object_unref(cancel);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);

  if (state.bus != nullptr) return state.bus;
  if (timed_out) {
    if (state.error != nullptr) g_error_free(state.error);
    return util::err("no answer from the system bus within " + std::to_string(limit_ms) + " ms");
  }
  return util::err(take_message(state.error));
}

// One attempt on a connection of its own: logind's lock must not depend on a
// process-wide bus connection that someone else may close or that went stale.
util::Result<int, std::string> call_inhibit(const char* what) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (address == nullptr) return util::err(take_message(error));
  auto connected = connect_within_limit(address);
  g_free(address);
  if (!connected) return util::err(std::move(connected).error());
  GDBusConnection* bus = *connected;

  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", what, "Kestrun Broadcaster", "On air", "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr, &error);

  util::Result<int, std::string> out = util::err(std::string("the reply holds no descriptor"));
  if (reply == nullptr) {
    out = util::err(take_message(error));
  } else {
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    if (fds != nullptr && index >= 0 && index < g_unix_fd_list_get_length(fds)) {
      // A duplicate of our own (close-on-exec); the list's copies go with it.
      const int fd = g_unix_fd_list_get(fds, index, &error);
      out = fd >= 0 ? util::Result<int, std::string>(fd) : util::err(take_message(error));
    }
    g_variant_unref(reply);
  }
  if (fds != nullptr) g_object_unref(fds);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return out;
}

}  // namespace

ConnectLimitForTesting::ConnectLimitForTesting(std::chrono::milliseconds limit)
    : previous_ms_(g_connect_timeout_ms.exchange(static_cast<int>(limit.count()))) {}

ConnectLimitForTesting::~ConnectLimitForTesting() { g_connect_timeout_ms.store(previous_ms_); }

namespace {

// Set to any text, the empty one included; a value that is not valid UTF-8
// does not count.
bool switched_off() {
  const char* v = std::getenv("KESTRUN_BROADCASTER_NO_INHIBIT");
  if (v == nullptr) return false;
  return util::is_valid_utf8(v);
}

}  // namespace

void hold(std::shared_ptr<runtime::Event> stop) {
  const char* what = "sleep:idle";
  auto lock = call_inhibit(what);
  if (!lock) {
    LOG.debug("sleep inhibitor refused ({}), trying idle only", lock.error());
    what = "idle";
    lock = call_inhibit(what);
  }
  if (!lock) {
    LOG.warn("could not inhibit sleep (logind unavailable?): {}", lock.error());
    // Waits all the same, so release() finds the thread in the same place.
    stop->wait();
    return;
  }
  LOG.info("sleep inhibited while on air (logind) what={}", what);
  stop->wait();
  ::close(*lock);
  LOG.info("sleep inhibitor released");
}

SleepInhibitor::~SleepInhibitor() { release(); }

void SleepInhibitor::acquire() {
  const auto in_use = serial_.enter();
  if (thread_) return;
  if (switched_off()) return;
  auto stop = std::make_shared<runtime::Event>();
  auto handle = util::spawn("sleep-inhibit", [stop] { hold(stop); });
  if (!handle) {
    LOG.warn("sleep inhibitor thread: {}", handle.error());
    return;
  }
  thread_ = Running{std::move(stop), std::move(*handle)};
}

void SleepInhibitor::release() {
  const auto in_use = serial_.enter();
  if (!thread_) return;
  Running running = std::move(*thread_);
  thread_.reset();
  running.stop->set();
  if (!util::join_timeout(std::move(running.handle), std::chrono::seconds(1))) {
    LOG.debug("sleep inhibitor thread still busy; detached");
  }
}

}  // namespace kestrun_broadcaster_core::inhibit
