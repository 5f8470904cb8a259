/*
 * Keeps one token in a private JSON file, in the keychain or in both, as two flags fixed at
 * opening decide. A lookup asks the file first and turns to the keychain only when the file holds
 * neither the token nor a tombstone. The tombstone is left by a removal the keychain did not
 * confirm, and the next set erases it. Each change reads the whole file into a map, edits a copy
 * and writes that back, so members under other keys survive.
 */
#include "secrets/token_store.hpp"

#include "log/log.hpp"
#include "records/config.hpp"
#include "secrets/secret_store.hpp"
#include "util/fs_ops.hpp"
#include "util/json_file.hpp"
#include "util/text.hpp"

#include <cstdlib>
#include <map>
#include <system_error>

namespace kestrun_broadcaster_cloud::secrets {
namespace {

namespace kb = kestrun_broadcaster_core;
using FileMap = std::map<std::string, std::string>;

// Used on the cloud link's thread, which may still run while the process
// exits: never destroyed.
const kb::log::Target& kLog = *new kb::log::Target("kestrun_broadcaster_cloud::secrets");

// The file's members; a file that is missing, unreadable or not an object of
// texts is none.
std::optional<FileMap> read_map(const std::filesystem::path& path) {
  return kb::util::read_json<FileMap>(path, kMaxSecretsFileBytes);
}

// A map over the reader's limit is not written: the file on disk stays.
kb::util::Result<void, std::error_code> write_map(const std::filesystem::path& path, const FileMap& map) {
  auto written = kb::util::write_json_private(path, map, kMaxSecretsFileBytes);
  // Only the size limit is logged here; the callers that use the returned error report the other
  // failures.
  if (!written && written.error() == std::errc::file_too_large) {
    kLog.error("cloud link token file not written: over the {} bytes its reader accepts; the file on disk is kept "
               "path={}",
               kMaxSecretsFileBytes, path.string());
  }
  return written;
}

std::string writing_error(const std::filesystem::path& path, const std::error_code& ec) {
  return "writing " + path.string() + ": " + ec.message();
}

}  // namespace

// Two levels of failure: an absent result means no answer in time, Failed means the keychain
// answered with an error. lookup_raw treats both alike.
std::optional<Kr> kr_get(const BoundedKeyring& keychain, const std::string& account) {
  auto answer = keychain.get(account);
  if (!answer) return std::nullopt;
  switch (answer->kind()) {
    case kb::secrets::KrResult::Kind::Found: return Kr{Kr::Kind::Found, answer->text()};
    case kb::secrets::KrResult::Kind::Missing: return Kr{Kr::Kind::Missing, {}};
    case kb::secrets::KrResult::Kind::Locked: return Kr{Kr::Kind::Locked, {}};
    case kb::secrets::KrResult::Kind::Error: break;
  }
  return Kr{Kr::Kind::Failed, {}};
}

bool kr_set(const BoundedKeyring& keychain, const std::string& account, const std::string& secret) {
  auto answer = keychain.set(account, secret);
  // Two tests: the outer one for an answer within the limit, the inner one for an answer that is a
  // success.
  return answer && answer->has_value();
}

bool kr_delete(const BoundedKeyring& keychain, const std::string& account) {
  auto answer = keychain.remove(account);
  return answer && answer->has_value();
}

TokenStore TokenStore::open(const std::filesystem::path& data_dir, bool file_only) {
  return open_with(data_dir, file_only, std::make_shared<kb::secrets::OsKeyring>());
}

TokenStore TokenStore::open_with(const std::filesystem::path& data_dir, bool file_only,
                                 std::shared_ptr<kb::secrets::Keyring> keychain) {
  // The namespace is derived from the data directory and becomes part of the account name.
  std::string account = std::string(kTokenKey) + "/" + kb::secrets::account_namespace(data_dir);
  // The name is copied into a string because getenv needs a terminating null, which a string_view
  // does not promise.
  const char* mode = std::getenv(std::string(kSecretsVar).c_str());
  const bool keyring_only = mode != nullptr && std::string_view(mode) == "keyring-only";
  // The flags are keychain, then file copy. file_only gives false and true, even when the variable
  // says "keyring-only"; "keyring-only" alone gives true and false; anything else gives true and
  // true. At least one is therefore set.
  return TokenStore(data_dir / kSecretsFileName, std::move(account), !file_only, file_only || !keyring_only,
                    std::move(keychain));
}

TokenLookup TokenStore::lookup() const {
  TokenLookup found = lookup_raw();
  // A stored token that could break a request head is never sent: the link
  // acts as if it had none, and the device must be linked again.
  if (found.kind == TokenLookup::Kind::Found && (found.token.empty() || !kb::util::is_header_safe(found.token))) {
    kLog.warn("cloud link token: the stored token cannot be used (it holds a control character): link again");
    return TokenLookup{TokenLookup::Kind::Missing, {}, {}};
  }
  return found;
}

// The stored token as it stands, without the header test that lookup adds.
TokenLookup TokenStore::lookup_raw() const {
  if (const auto map = read_map(path_)) {
    if (const auto it = map->find(std::string(kTokenKey)); it != map->end()) {
      return TokenLookup{TokenLookup::Kind::Found, it->second, {}};
    }
    // Stops before the keychain, which may still hold the removed token. The token is tested
    // first, so it wins if a file holds both.
    if (map->count(std::string(kTokenTombstone)) != 0) return TokenLookup{TokenLookup::Kind::Missing, {}, {}};
  }
  if (!use_keychain_) return TokenLookup{TokenLookup::Kind::Missing, {}, {}};
  const auto answer = kr_get(keychain_, account_);
  // Must not become Missing: silence does not prove that the token is gone.
  if (!answer || answer->kind == Kr::Kind::Failed) {
    return TokenLookup{TokenLookup::Kind::NoAnswer, {}, std::string(kNoAnswer)};
  }
  switch (answer->kind) {
    case Kr::Kind::Found: return TokenLookup{TokenLookup::Kind::Found, answer->secret, {}};
    case Kr::Kind::Missing: return TokenLookup{TokenLookup::Kind::Missing, {}, {}};
    case Kr::Kind::Locked:
    case Kr::Kind::Failed: break;
  }
  // Only Locked gets here, since Failed returned above.
  return TokenLookup{TokenLookup::Kind::NoAnswer, {}, std::string(kb::secrets::kKeychainLocked)};
}

kb::util::Result<void, std::string> TokenStore::set(std::string_view token) const {
  // The map as read is kept beside the edited one, so that an unchanged file need not be
  // rewritten. An absent or unusable file counts as empty.
  const FileMap read = read_map(path_).value_or(FileMap{});
  FileMap map = read;
  map.erase(std::string(kTokenTombstone));
  const std::string secret(token);

  if (file_copy_) {
    map[std::string(kTokenKey)] = secret;
    // The file comes first and decides the result; a keychain that then refuses costs only a
    // warning, as lookups prefer the file.
    if (auto written = write_map(path_, map); !written) return kb::util::err(writing_error(path_, written.error()));
    if (use_keychain_ && !kr_set(keychain_, account_, secret)) {
      kLog.warn("cloud link token: keychain not updated (locked?); the 0600 file holds it");
    }
    return {};
  }

  // Without a file copy the keychain comes first. Once it confirms, a token left in the file by an
  // earlier fallback is taken out, because a lookup would find it before the new one.
  if (kr_set(keychain_, account_, secret)) {
    map.erase(std::string(kTokenKey));
    if (map != read) (void)write_map(path_, map);
    return {};
  }
  kLog.warn("cloud link token: no keychain answered; stored in {} (readable only by this user)", path_.string());
  map[std::string(kTokenKey)] = secret;
  if (auto written = write_map(path_, map); !written) return kb::util::err(writing_error(path_, written.error()));
  return {};
}

// With the keychain locked, a file holding only "cloud-token" ends up holding only
// "deleted/cloud-token", and the next lookup says Missing. A later remove that the keychain
// confirms drops the tombstone too.
void TokenStore::remove() const {
  const FileMap read = read_map(path_).value_or(FileMap{});
  FileMap map = read;
  map.erase(std::string(kTokenKey));
  if (use_keychain_ && !kr_delete(keychain_, account_)) {
    // Until the keychain confirms, a lookup must not find its stale copy.
    map[std::string(kTokenTombstone)] = "";
  } else {
    map.erase(std::string(kTokenTombstone));
  }
  if (map != read) {
    if (auto written = write_map(path_, map); !written) {
      kLog.warn("cloud link token: updating {} failed: {}", path_.string(), written.error().message());
    }
  }
  // An empty map means no tombstone is needed, so the file can go. With a file copy it stays, as
  // an empty object.
  if (!file_copy_ && map.empty()) {
    (void)kb::util::fs_ops().unlink(path_.c_str());  // "not found" included, a failure changes nothing
  }
}

}  // namespace kestrun_broadcaster_cloud::secrets
