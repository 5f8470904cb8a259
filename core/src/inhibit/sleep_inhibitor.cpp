#include "inhibit/sleep_inhibitor.hpp"

#include "log/log.hpp"
#include "util/result.hpp"
#include "util/text.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace kestrun_broadcaster_core::inhibit {
namespace {

const log::Target LOG{"kestrun_broadcaster_core::inhibit"};

// Our own limit on one "Inhibit" call; a thread that release() left behind
// ends by itself after at most two of them.
constexpr int kCallTimeoutMs = 10000;

std::string take_message(GError* error) {
  std::string text = (error != nullptr && error->message != nullptr) ? error->message : "unknown D-Bus error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// One attempt on a connection of its own: logind's lock must not depend on a
// process-wide bus connection that someone else may close or that went stale.
util::Result<int, std::string> call_inhibit(const char* what) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (address == nullptr) return util::err(take_message(error));
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (bus == nullptr) return util::err(take_message(error));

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

// Set to any text, the empty one included; a value that is not valid UTF-8
// does not count.
bool switched_off() {
  const char* v = std::getenv("KESTRUN_BROADCASTER_NO_INHIBIT");
  if (v == nullptr) return false;
  return util::is_valid_utf8(v);
}

}  // namespace

void StopChannel::close() {
  std::lock_guard guard(mutex_);
  closed_ = true;
  cv_.notify_all();
}

void StopChannel::wait_closed() {
  std::unique_lock guard(mutex_);
  cv_.wait(guard, [&] { return closed_; });
}

void hold(std::shared_ptr<StopChannel> stop) {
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
    stop->wait_closed();
    return;
  }
  LOG.info("sleep inhibited while on air (logind) what={}", what);
  stop->wait_closed();
  ::close(*lock);
  LOG.info("sleep inhibitor released");
}

SleepInhibitor::~SleepInhibitor() { release(); }

void SleepInhibitor::acquire() {
  const auto in_use = serial_.enter();
  if (thread_) return;
  if (switched_off()) return;
  auto stop = std::make_shared<StopChannel>();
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
  running.stop->close();
  if (!util::join_timeout(std::move(running.handle), std::chrono::seconds(1))) {
    LOG.debug("sleep inhibitor thread still busy; detached");
  }
}

}  // namespace kestrun_broadcaster_core::inhibit
