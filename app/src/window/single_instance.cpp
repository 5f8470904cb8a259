// One instance per session, claimed on the session bus before GTK starts, so
// a second launch hands over its command line and ends without opening a
// window or writing to the log the first one owns.

#include "window/single_instance.hpp"

#include "platform/platform.hpp"

#include <gio/gio.h>

#include <utility>

namespace kestrun_broadcaster_app::window {

namespace kb = kestrun_broadcaster_core;

namespace {

constexpr const char* kIntrospection =
    "<node><interface name='org.SingleInstance.DBus'>"
    "<method name='ExecuteCallback'><arg name='args' type='as' direction='in'/>"
    "<arg name='cwd' type='s' direction='in'/></method>"
    "</interface></node>";
constexpr int kBusCallTimeoutMs = 5000;

struct Launch {
  std::vector<std::string> args;
  std::string cwd;
};

// Main thread only: the object's calls are dispatched on the default main
// context, which is the main thread's.
struct InstanceState {
  SecondInstanceHandler handler;
  std::vector<Launch> waiting;
};

InstanceState& state() {
  static InstanceState s;
  return s;
}

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
               GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, kInstanceMethod) != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "unknown method");
    return;
  }
  Launch launch;
  GVariantIter* iter = nullptr;
  const gchar* cwd = nullptr;
  g_variant_get(params, "(as&s)", &iter, &cwd);
  const gchar* arg = nullptr;
  while (g_variant_iter_next(iter, "&s", &arg)) launch.args.emplace_back(arg);
  g_variant_iter_free(iter);
  launch.cwd = cwd ? cwd : "";
  g_dbus_method_invocation_return_value(invocation, nullptr);
  auto& s = state();
  if (s.handler) {
    s.handler(std::move(launch.args), std::move(launch.cwd));
  } else {
    s.waiting.push_back(std::move(launch));
  }
}

const GDBusInterfaceVTable kVTable = {on_method, nullptr, nullptr, {}};

std::string message_of(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

std::string current_dir() {
  char* dir = g_get_current_dir();
  std::string text = dir ? dir : "";
  g_free(dir);
  return text;
}

}  // namespace

void release_single_instance() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  const std::string name(kb::platform::kAppIdentifier);
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", name.c_str()),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs,
                                                nullptr, nullptr);
  if (reply) g_variant_unref(reply);
  g_object_unref(bus);
}

InstanceClaim claim_single_instance(const std::vector<std::string>& args) {
  GError* error = nullptr;
  // Kept for the life of the process: it carries the name and the object.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return {InstanceClaim::Kind::Unguarded, "no session bus: " + message_of(error)};

  // The object is there before the name, so a launch that sees the name
  // always finds the method.
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (!node) return {InstanceClaim::Kind::Unguarded, message_of(error)};
  const guint registration = g_dbus_connection_register_object(bus, kInstanceObjectPath, node->interfaces[0], &kVTable,
                                                               nullptr, nullptr, &error);
  g_dbus_node_info_unref(node);
  if (registration == 0) return {InstanceClaim::Kind::Unguarded, message_of(error)};

  const std::string name(kb::platform::kAppIdentifier);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name.c_str(), static_cast<guint32>(G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE)),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr, &error);
  if (!reply) {
    g_dbus_connection_unregister_object(bus, registration);
    return {InstanceClaim::Kind::Unguarded, "cannot own the bus name: " + message_of(error)};
  }
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  // 1: now the owner; 4: already was.
  if (answer == 1 || answer == 4) return {InstanceClaim::Kind::First, {}};

  g_dbus_connection_unregister_object(bus, registration);
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  for (const auto& a : args) g_variant_builder_add(&list, "s", a.c_str());
  // Sent without waiting for the answer: the running instance may still be
  // setting up, and this launch has nothing to wait for.
  GDBusMessage* call =
      g_dbus_message_new_method_call(name.c_str(), kInstanceObjectPath, kInstanceInterface, kInstanceMethod);
  g_dbus_message_set_body(call, g_variant_new("(ass)", &list, current_dir().c_str()));
  g_dbus_message_set_flags(call, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
  const bool sent = g_dbus_connection_send_message(bus, call, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, &error) &&
                    g_dbus_connection_flush_sync(bus, nullptr, &error);
  g_object_unref(call);
  if (!sent) return {InstanceClaim::Kind::Handed, message_of(error)};
  return {InstanceClaim::Kind::Handed, {}};
}

void on_second_instance(SecondInstanceHandler handler) {
  auto& s = state();
  s.handler = std::move(handler);
  auto waiting = std::move(s.waiting);
  s.waiting.clear();
  if (!s.handler) return;
  for (auto& launch : waiting) s.handler(std::move(launch.args), std::move(launch.cwd));
}

}  // namespace kestrun_broadcaster_app::window
