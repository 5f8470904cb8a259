/*
 * Plays both ends of the tray protocol for tests: a watcher that items register with, and a client
 * that reads and clicks an item as a desktop would. The watcher's thread connects, exports the
 * object, takes the name and then runs a GLib loop that dispatches the D-Bus callbacks. Those
 * callbacks and the test's thread share one State, whose mutex covers the item list and the
 * start-up result. A test normally waits for an item, then hands it to the client, which works out
 * where to call and makes blocking calls on its own connection.
 */
#include "support/tray_watcher.hpp"

#include <stdexcept>

namespace kb_test {

namespace {

// GDBus checks incoming calls against this description before on_call or on_get runs, so a member
// missing here is refused and the argument of a registration is known to be a string.
const char* const kWatcherXml =
    "<node>"
    " <interface name='org.kde.StatusNotifierWatcher'>"
    "  <method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "  <method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "  <property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "  <property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "  <property name='ProtocolVersion' type='i' access='read'/>"
    "  <signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "  <signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
    "  <signal name='StatusNotifierHostRegistered'/>"
    " </interface>"
    "</node>";

// Takes ownership of the error: the text is copied out before the free, and the caller's pointer
// must not be used afterwards. A null error gives the fallback text.
std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown D-Bus error";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

// Held by shared_ptr in both the watcher and its thread's lambda, so it lives until the later of
// the two lets go. The connection belongs to the thread, which opens, uses and closes it; the
// mutex guards items, failure and ready.
struct FakeTrayWatcher::State {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusConnection* connection = nullptr;
  mutable std::mutex mutex;
  std::vector<Item> items;
  std::string failure;
  bool ready = false;

  ~State() {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  // Runs on the watcher's thread, from the loop. Both declared methods end in the same empty
  // reply; a host registration has no other effect.
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* s = static_cast<State*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      // "&s" borrows the string from params, so it is copied into the item below rather than kept
      // as a pointer.
      g_variant_get(params, "(&s)", &service);
      {
        std::lock_guard guard(s->mutex);
        s->items.push_back({sender ? sender : "", service ? service : ""});
      }
      // The signal carries sender and service joined: ":1.7" and "/Item" give ":1.7/Item". on_get
      // lists items in the same form.
      const std::string registered = std::string(sender ? sender : "") + (service ? service : "");
      g_dbus_connection_emit_signal(s->connection, nullptr, "/StatusNotifierWatcher",
                                    "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", registered.c_str()), nullptr);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                          GError**, gpointer data) {
    auto* s = static_cast<State*>(data);
    // A host is reported from the start, because some items show themselves or register only when
    // one is present.
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    // What remains is RegisteredStatusNotifierItems, the third property in the XML. Giving the
    // array type up front lets an empty list still build a valid "as".
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard guard(s->mutex);
    for (const auto& item : s->items) g_variant_builder_add(&b, "s", (item.sender + item.service).c_str());
    return g_variant_builder_end(&b);
  }
};

FakeTrayWatcher::FakeTrayWatcher(const std::string& address) : s_(std::make_shared<State>()) {
  // The lambda copies the shared_ptr and the address, since the thread runs on after the
  // constructor's arguments are gone.
  auto s = s_;
  thread_ = std::thread([s, address] {
    // Must come before the object is registered: GDBus delivers an object's calls to the context
    // that was the thread's default at registration, and this is the one the loop runs.
    g_main_context_push_thread_default(s->context);
    GError* error = nullptr;
    s->connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    std::string failure;
    if (!s->connection) {
      failure = "the fake tray watcher cannot connect: " + take_error(error);
    } else {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
      static const GDBusInterfaceVTable vtable = {State::on_call, State::on_get, nullptr, {}};
      g_dbus_connection_register_object(s->connection, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                        s.get(), nullptr, &error);
      g_dbus_node_info_unref(node);
      // The object is registered before the name is requested, so whoever sees the name appear
      // finds the object there. Calls that arrive before the loop runs wait in the context.
      GVariant* reply = g_dbus_connection_call_sync(
          s->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
      if (!reply) {
        failure = "the fake tray watcher cannot own its name: " + take_error(error);
      } else {
        guint32 code = 0;
        g_variant_get(reply, "(u)", &code);
        g_variant_unref(reply);
        if (code != 1) failure = "the tray watcher's name is owned already";
      }
    }
    {
      // Failure and ready are set under one lock, so the constructor cannot see ready without the
      // matching text.
      std::lock_guard guard(s->mutex);
      s->failure = failure;
      s->ready = true;
    }
    if (failure.empty()) g_main_loop_run(s->loop);
    // Reached after the loop quits and also after a failed start, where the connection may be
    // null. Closing it makes the bus release the name.
    if (s->connection) {
      g_dbus_connection_close_sync(s->connection, nullptr, nullptr);
      g_object_unref(s->connection);
      s->connection = nullptr;
    }
    g_main_context_pop_thread_default(s->context);
  });
  for (;;) {
    {
      std::lock_guard guard(s->mutex);
      if (s->ready) {
        if (s->failure.empty()) return;
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // polling pace; the loop ends on `ready`
  }
  // The destructor does not run for an object whose constructor throws, and destroying a joinable
  // std::thread ends the process, so the join comes first. After it nothing else writes failure,
  // which is then read without the lock.
  thread_.join();
  throw std::runtime_error(s->failure);
}

FakeTrayWatcher::~FakeTrayWatcher() {
  // Quitting through a source in the loop's own context also covers a watcher destroyed before its
  // loop has started: a direct quit would be lost then, while the source waits for the first pass.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      s_->loop, nullptr);
  g_source_attach(quit, s_->context);
  g_source_unref(quit);
  thread_.join();
}

std::vector<FakeTrayWatcher::Item> FakeTrayWatcher::items() const {
  std::lock_guard guard(s_->mutex);
  return s_->items;
}

std::optional<FakeTrayWatcher::Item> FakeTrayWatcher::wait_for_item(std::chrono::milliseconds limit) const {
  const auto due = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard guard(s_->mutex);
      // Looked at before the deadline, so a zero limit still returns an item already there. Later
      // registrations do not change the answer: it is the first one.
      if (!s_->items.empty()) return s_->items.front();
    }
    if (std::chrono::steady_clock::now() > due) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling pace; the loop ends on an item
  }
}

// ---- the host's side ----

TrayItemClient::TrayItemClient(const std::string& address, FakeTrayWatcher::Item item) {
  GError* error = nullptr;
  connection_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!connection_) throw std::runtime_error("the tray host cannot connect: " + take_error(error));
  // Items register in two ways. Service "/Item" from ":1.7" is called at ":1.7", path "/Item"; a
  // bus name such as "org.example.Item" is called at that name on the conventional path.
  if (!item.service.empty() && item.service[0] == '/') {
    name_ = item.sender;
    path_ = item.service;
  } else {
    name_ = item.service;
    path_ = "/StatusNotifierItem";
  }
}

TrayItemClient::~TrayItemClient() {
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
}

// Blocks for up to five seconds and throws on a timeout, an error reply or a reply of another type
// than reply_type; null accepts any type. The call consumes floating args, and the caller must
// unref the reply.
GVariant* TrayItemClient::call(const std::string& path, const std::string& iface, const std::string& method,
                               GVariant* args, const char* reply_type) const {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection_, name_.c_str(), path.c_str(), iface.c_str(),
                                                method.c_str(), args, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply) throw std::runtime_error(method + " failed: " + take_error(error));
  return reply;
}

std::string TrayItemClient::text_property(const std::string& name) const {
  GVariant* reply = call(path_, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), "(v)");
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  std::string text;
  // Object paths count as text because menu_path reads "Menu" through here. A value of another
  // type gives an empty string, not an error.
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(inner, G_VARIANT_TYPE_OBJECT_PATH)) {
    text = g_variant_get_string(inner, nullptr);
  }
  g_variant_unref(inner);
  g_variant_unref(reply);
  return text;
}

std::string TrayItemClient::menu_path() const { return text_property("Menu"); }

std::vector<MenuNode> TrayItemClient::menu() const {
  // Parent 0 is the menu's root, depth -1 asks for the whole tree, and an empty name list asks for
  // all properties. The path is fetched anew each time.
  GVariant* reply = call(menu_path(), "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
  // Child 0 of the reply is the layout's revision; the root node follows as (id, properties,
  // children).
  GVariant* root = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  std::vector<MenuNode> out;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* node = g_variant_get_variant(boxed);
    MenuNode n;
    GVariant* props = nullptr;
    // The null skips the node's own children, so submenus are left out of the result.
    g_variant_get(node, "(i@a{sv}@av)", &n.id, &props, nullptr);
    const gchar* text = nullptr;
    // A property that is absent leaves the MenuNode default standing, so an entry without
    // "enabled" counts as enabled. The borrowed text is copied before props is released.
    if (g_variant_lookup(props, "type", "&s", &text)) n.type = text;
    if (g_variant_lookup(props, "label", "&s", &text)) n.label = text;
    gboolean flag = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &flag)) n.enabled = flag != FALSE;
    flag = TRUE;
    if (g_variant_lookup(props, "visible", "b", &flag)) n.visible = flag != FALSE;
    out.push_back(n);
    g_variant_unref(props);
    g_variant_unref(node);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return out;
}

void TrayItemClient::click(int id) const {
  // Returns once the item has answered the event, though what the click sets off may still be
  // under way.
  GVariant* reply = call(menu_path(), "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  g_variant_unref(reply);
}

void TrayItemClient::secondary_activate() const {
  GVariant* reply = call(path_, "org.kde.StatusNotifierItem", "SecondaryActivate", g_variant_new("(ii)", 0, 0), nullptr);
  g_variant_unref(reply);
}

}  // namespace kb_test
