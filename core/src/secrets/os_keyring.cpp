#include "secrets/keyring.hpp"

#include <libsecret/secret.h>

#include <optional>
#include <string>
#include <string_view>

namespace kestrun_broadcaster_core::secrets {
namespace {

// Items are found by their two attributes alone; the schema name is not
// matched, so items written by another client with the same attributes count.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = "org.kestrun.Broadcaster.Secret";
    v.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return v;
  }();
  return &s;
}

std::string take_message(GError* error) {
  std::string text = (error != nullptr && error->message != nullptr) ? error->message : "unknown keychain error";
  if (error != nullptr) g_error_free(error);
  return text;
}

const char* service() { return kKeychainService.data(); }

// The items of one account, locked ones included, found without unlocking
// anything (so without a prompt); the unlocked ones carry their secrets.
class Items {
public:
  Items(const Items&) = delete;
  Items& operator=(const Items&) = delete;
  ~Items() { g_list_free_full(list_, g_object_unref); }

  static util::Result<Items, std::string> search(const std::string& account, bool load_secrets) {
    GHashTable* attributes =
        secret_attributes_build(schema(), "service", service(), "username", account.c_str(), nullptr);
    auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL |
                                                (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : SECRET_SEARCH_NONE));
    GError* error = nullptr;
    GList* found = secret_service_search_sync(nullptr, schema(), attributes, flags, nullptr, &error);
    g_hash_table_unref(attributes);
    if (error != nullptr) {
      g_list_free_full(found, g_object_unref);
      return util::err(take_message(error));
    }
    return Items(found);
  }

  Items(Items&& other) noexcept : list_(other.list_) { other.list_ = nullptr; }

  template <typename F>
  void each(F f) const {
    for (GList* at = list_; at != nullptr; at = at->next) f(SECRET_ITEM(at->data));
  }

private:
  explicit Items(GList* list) : list_(list) {}
  GList* list_ = nullptr;
};

// Whether the collection a new item goes to is locked, asked of the service
// itself (a client's cached view may be older than the lock). A failure to
// tell is left to the write itself.
bool default_collection_locked() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  bool locked = false;
  GVariant* alias = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                "org.freedesktop.Secret.Service", "ReadAlias",
                                                g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"),
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, 3000, nullptr, &error);
  if (alias != nullptr) {
    const gchar* path = nullptr;
    g_variant_get(alias, "(&o)", &path);
    if (path != nullptr && std::string_view(path) != "/") {
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.secrets", path, "org.freedesktop.DBus.Properties", "Get",
          g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
          G_DBUS_CALL_FLAGS_NO_AUTO_START, 3000, nullptr, &error);
      if (reply != nullptr) {
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) locked = g_variant_get_boolean(value) != FALSE;
        g_variant_unref(value);
        g_variant_unref(reply);
      }
    }
    g_variant_unref(alias);
  }
  if (error != nullptr) g_error_free(error);
  g_object_unref(bus);
  return locked;
}

}  // namespace

KrResult OsKeyring::get(const std::string& account) {
  auto items = Items::search(account, true);
  if (!items) return KrResult::error(std::move(items).error());
  std::optional<KrResult> found;
  bool locked = false;
  items->each([&](SecretItem* item) {
    if (found) return;
    if (secret_item_get_locked(item) != FALSE) {
      locked = true;
      return;
    }
    SecretValue* value = secret_item_get_secret(item);
    if (value == nullptr) return;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    found = KrResult::found(std::string(bytes, length));
    // The library's copy lives in its wiped memory.
    secret_value_unref(value);
  });
  if (found) return std::move(*found);
  if (locked) return KrResult::locked();
  return KrResult::missing();
}

KrDone OsKeyring::set(const std::string& account, const std::string& secret) {
  // Writing to a locked collection would ask to unlock it.
  if (default_collection_locked()) return util::err(std::string(kKeychainLocked));
  GError* error = nullptr;
  const std::string label = "Kestrun Broadcaster: " + account;
  const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                                 nullptr, &error, "service", service(), "username", account.c_str(),
                                                 nullptr);
  if (!ok || error != nullptr) return util::err(take_message(error));
  return {};
}

KrDone OsKeyring::remove(const std::string& account) {
  auto items = Items::search(account, false);
  if (!items) return util::err(std::move(items).error());
  // Every unlocked copy goes; a locked one stays, and the entry is not gone.
  bool locked = false;
  std::optional<std::string> failed;
  items->each([&](SecretItem* item) {
    if (secret_item_get_locked(item) != FALSE) {
      locked = true;
      return;
    }
    GError* error = nullptr;
    if (secret_item_delete_sync(item, nullptr, &error) == FALSE && !failed) failed = take_message(error);
    else if (error != nullptr) g_error_free(error);
  });
  if (failed) return util::err(std::move(*failed));
  if (locked) return util::err(std::string(kKeychainLocked));
  return {};
}

}  // namespace kestrun_broadcaster_core::secrets
