#include "secrets/keyring.hpp"

#include <libsecret/secret.h>

#include <string>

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

}  // namespace

KrResult OsKeyring::get(const std::string& account) {
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service(), "username",
                                              account.c_str(), nullptr);
  if (error != nullptr) {
    if (secret != nullptr) secret_password_free(secret);
    return KrResult::error(take_message(error));
  }
  if (secret == nullptr) return KrResult::missing();
  KrResult found = KrResult::found(secret);
  // Wipes the library's copy before freeing it.
  secret_password_free(secret);
  return found;
}

KrDone OsKeyring::set(const std::string& account, const std::string& secret) {
  GError* error = nullptr;
  const std::string label = "Kestrun Broadcaster: " + account;
  const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                                 nullptr, &error, "service", service(), "username", account.c_str(),
                                                 nullptr);
  if (!ok || error != nullptr) return util::err(take_message(error));
  return {};
}

KrDone OsKeyring::remove(const std::string& account) {
  GError* error = nullptr;
  // FALSE without an error means there was nothing to remove, which is done.
  secret_password_clear_sync(schema(), nullptr, &error, "service", service(), "username", account.c_str(), nullptr);
  if (error != nullptr) return util::err(take_message(error));
  return {};
}

}  // namespace kestrun_broadcaster_core::secrets
