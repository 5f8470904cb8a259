/*
 * Keeps the secrets of one data directory in the keychain, in a file or in both, and decides which
 * place wins when they disagree. Opening picks the mode from the environment, probes the keychain
 * and, if both places are in use, brings them into line. Later reads, writes and deletions branch
 * on two flags: whether the file holds a copy, fixed at opening, and whether the keychain has been
 * given up, which a failed write can still turn on and nothing turns off again. With the copy, a
 * deletion the keychain has not confirmed survives as a mark in the file for the next opening to
 * act on.
 */
#include "secrets/secret_store.hpp"

#include "log/log.hpp"
#include "secrets/secrets_file.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <set>
#include <vector>

namespace kestrun_broadcaster_core::secrets {
namespace {

const log::Target LOG{"kestrun_broadcaster_core::secrets"};

// Goes with the default limit of `BoundedKeyring`, which the store uses; change the two together.
constexpr std::string_view kNoAnswer = "no answer within 3 s";

std::string tombstone(std::string_view key) { return std::string(kTombstonePrefix) + std::string(key); }

// What a failed keychain call says in a log line: its error text, or that
// nothing came back in time.
std::string failure_text(const std::optional<KrDone>& outcome) {
  if (!outcome) return std::string(kNoAnswer);
  return outcome->has_value() ? std::string() : outcome->error();
}

struct Mode {
  bool file_mode = false;
  bool copy_allowed = true;
};

// An unset variable keeps the defaults, and so does a value that matches neither word exactly,
// such as "FILE".
Mode mode_from_env() {
  Mode m;
  const char* v = std::getenv("KESTRUN_BROADCASTER_SECRETS");
  if (v == nullptr) return m;
  const std::string_view value(v);
  m.file_mode = value == "file";
  m.copy_allowed = value != "keyring-only";
  return m;
}

}  // namespace

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    // Without the cast, a signed `char` of 0xE9 would be sign-extended and flip the upper 56 bits
    // too, giving another hash for non-ASCII paths.
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Resolving links and relative parts lets different spellings of one directory share a name. A
// path that cannot be resolved, such as one that does not exist yet, is hashed as given. Any
// change to the result leaves existing keychain entries under a name no longer looked up.
std::string account_namespace(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::canonical(data_dir, ec);
  if (ec) p = data_dir;
  // Paths are bytes; the name is taken over their UTF-8 reading.
  const std::string text = util::to_utf8_lossy(p.native());
  const std::uint64_t h = fnv1a64(text);
  // For example, 0xcbf29ce484222325 folds as cbf29ce4 xor 84222325, giving "4fd0bfc1".
  const auto folded = static_cast<std::uint32_t>((h >> 32) ^ (h & 0xffffffffULL));
  return fmt::format("{:08x}", folded);
}

SecretStore::SecretStore(std::filesystem::path data_dir, std::string ns, std::shared_ptr<Keyring> keychain,
                         bool unattended_copy)
    : data_dir_(std::move(data_dir)),
      namespace_(std::move(ns)),
      keychain_(std::move(keychain)),
      unattended_copy_(unattended_copy) {}

std::string SecretStore::account(std::string_view key) const { return fmt::format("{}/{}", key, namespace_); }

SecretStore SecretStore::open(const std::filesystem::path& data_dir) {
  return open_with(data_dir, std::make_shared<OsKeyring>());
}

SecretStore SecretStore::open_with(const std::filesystem::path& data_dir, std::shared_ptr<Keyring> keychain) {
  const Mode mode = mode_from_env();
  SecretStore store(data_dir, account_namespace(data_dir), std::move(keychain),
                    mode.copy_allowed && !mode.file_mode);
  // `file_only_` starts out true, so file mode returns here without a single keychain call.
  if (mode.file_mode) return store;

  // The entry need not exist: Missing also proves that the keychain answers, so only silence, an
  // error or a lock leads to the fallback.
  const auto probe = store.keychain_.get(store.account("probe"));
  if (!probe) {
    store.fallback("keychain did not answer (locked or no Secret Service)");
  } else if (probe->kind() == KrResult::Kind::Error || probe->kind() == KrResult::Kind::Locked) {
    store.fallback(fmt::format("keychain unavailable ({})", probe->text()));
  } else {
    store.file_only_ = false;
  }
  if (store.file_only_ || !store.unattended_copy_) return store;
  store.reconcile();
  return store;
}

// Runs only while opening, with a keychain that answered the probe. The changes gather in `map`
// and reach the file in one write at the end.
void SecretStore::reconcile() {
  const SecretsFileRead as_read = read_secrets_file(data_dir_);
  SecretMap map = as_read.entries;

  std::vector<std::string> names{std::string(kDeviceToken), std::string(kSourcePassword)};
  std::set<std::string> seen(names.begin(), names.end());
  for (const auto& [key, value] : as_read.entries) {
    std::string name = key;
    if (name.starts_with(kTombstonePrefix)) name.erase(0, kTombstonePrefix.size());
    // A value and a tombstone for the same key yield one name, handled once below.
    if (seen.insert(name).second) names.push_back(std::move(name));
  }

  for (const auto& name : names) {
    const std::string acct = account(name);
    if (const auto it = map.find(name); it != map.end()) {
      // The file's value wins over whatever the keychain holds.
      const auto current = keychain_.get(acct);
      // `is_found` must come before the comparison, since for a locked or failed read `text` holds
      // a message, not a secret.
      if (current && current->is_found() && current->text() == it->second) continue;
      const auto written = keychain_.set(acct, it->second);
      if (written && written->has_value()) {
        LOG.info("keychain updated from the unattended copy key={}", name);
      } else {
        LOG.warn("keychain not updated from the unattended copy: {} key={}", failure_text(written), name);
      }
    } else if (map.count(tombstone(name)) != 0) {
      const auto removed = keychain_.remove(acct);
      if (removed && removed->has_value()) {
        LOG.info("stale keychain entry removed key={}", name);
        // If the final write fails, the mark stays in the file and the removal is repeated at the
        // next start; removing an absent entry counts as done.
        map.erase(tombstone(name));
      } else {
        LOG.warn("stale keychain entry not removed yet: {} key={}", failure_text(removed), name);
      }
    } else {
      // Only the two fixed names can get here, as a name taken from the file has a value or a
      // tombstone. A profile password held by the keychain alone is therefore not copied.
      const auto stored = keychain_.get(acct);
      if (stored && stored->is_found()) map[name] = stored->text();
    }
  }

  if (map != as_read.entries) {
    if (auto w = write_secrets_file(data_dir_, map, as_read); !w) {
      LOG.warn("updating the unattended copy failed: {}", w.error());
    }
  }
}

void SecretStore::fallback(std::string_view reason) {
  const auto in_use = serial_.enter();
  LOG.warn("{}: secrets kept in {} (readable only by this user)", reason, secrets_file_path(data_dir_).string());
  file_only_ = true;
  warning_ = fmt::format("{}; secrets are stored in a file readable only by this user", reason);
}

std::optional<std::string> SecretStore::get(std::string_view key) {
  const auto in_use = serial_.enter();
  SecretLookup found = find(key);
  if (found.kind != SecretLookup::Kind::Found) return std::nullopt;
  return std::move(found.text);
}

SecretLookup SecretStore::lookup(std::string_view key) {
  const auto in_use = serial_.enter();
  return find(key);
}

// Enters no use check itself; `get` and `lookup` already hold it.
SecretLookup SecretStore::find(std::string_view key) {
  const std::string k(key);
  const auto from_keychain = [&]() -> SecretLookup {
    const auto stored = keychain_.get(account(key));
    if (!stored) return {SecretLookup::Kind::Unreadable, std::string(kNoAnswer)};
    switch (stored->kind()) {
      case KrResult::Kind::Found: return {SecretLookup::Kind::Found, stored->text()};
      case KrResult::Kind::Missing: return {SecretLookup::Kind::Missing, {}};
      case KrResult::Kind::Locked:
      case KrResult::Kind::Error: break;
    }
    return {SecretLookup::Kind::Unreadable, stored->text()};
  };
  if (unattended_copy_) {
    const SecretsFileRead file = read_secrets_file(data_dir_);
    if (const auto it = file.entries.find(k); it != file.entries.end()) return {SecretLookup::Kind::Found, it->second};
    // A tombstone reads as Missing even if the keychain still holds the old secret, so a deleted
    // secret does not come back.
    if (file.entries.count(tombstone(key)) != 0) return {};
    if (file_only_) return {};
    return from_keychain();
  }
  SecretLookup stored;
  if (!file_only_) {
    stored = from_keychain();
    if (stored.kind == SecretLookup::Kind::Found) return stored;
  }
  const SecretsFileRead file = read_secrets_file(data_dir_);
  if (const auto it = file.entries.find(k); it != file.entries.end()) return {SecretLookup::Kind::Found, it->second};
  // Still carries the Unreadable reason if the keychain failed and the file had nothing; in
  // file-only use it is the default, Missing.
  return stored;
}

util::Result<void, StoreError> SecretStore::set(std::string_view key, std::string_view value) {
  const auto in_use = serial_.enter();
  const std::string k(key);
  const auto store_in_file = [&](bool drop_tombstone) -> util::Result<void, StoreError> {
    const SecretsFileRead as_read = read_secrets_file(data_dir_);
    SecretMap map = as_read.entries;
    map[k] = std::string(value);
    if (drop_tombstone) map.erase(tombstone(key));
    if (auto w = write_secrets_file(data_dir_, map, as_read); !w) {
      return util::err(StoreError{fmt::format("writing secrets file: {}", w.error())});
    }
    return {};
  };
  // Call it only with a failed outcome, because it reads `error()` whenever there is an answer.
  const auto fall_back_after = [&](const std::optional<KrDone>& written) {
    if (!written) fallback("keychain write timed out");
    else fallback(fmt::format("keychain write failed ({})", written->error()));
  };

  if (unattended_copy_) {
    // The file goes first: were only the keychain updated, the next reconciliation would overwrite
    // it with the file's older value. Once the file is written the call succeeds, whatever the
    // keychain does.
    if (auto r = store_in_file(true); !r) return r;
    if (file_only_) return {};
    const auto written = keychain_.set(account(key), std::string(value));
    if (!written || !written->has_value()) fall_back_after(written);
    return {};
  }
  if (!file_only_) {
    const auto written = keychain_.set(account(key), std::string(value));
    if (written && written->has_value()) {
      // The keychain holds it now; an older copy left in the file goes.
      const SecretsFileRead as_read = read_secrets_file(data_dir_);
      // Left in place, the old value would be returned by `find` whenever the keychain could not
      // give the new one.
      if (as_read.entries.count(k) != 0) {
        SecretMap map = as_read.entries;
        map.erase(k);
        (void)write_secrets_file(data_dir_, map, as_read);
      }
      return {};
    }
    fall_back_after(written);
  }
  return store_in_file(false);
}

void SecretStore::remove(std::string_view key) {
  const auto in_use = serial_.enter();
  const SecretsFileRead as_read = read_secrets_file(data_dir_);
  SecretMap map = as_read.entries;
  map.erase(std::string(key));
  // With the keychain locked, "source-password" is replaced by "deleted/source-password" in the
  // file; if the keychain confirms the removal below, neither key is written.
  if (unattended_copy_) map[tombstone(key)] = "";
  if (!file_only_) {
    const auto removed = keychain_.remove(account(key));
    // Failed or unanswered: the tombstone stays for the next start.
    if (removed && removed->has_value()) map.erase(tombstone(key));
  }
  if (map == as_read.entries) return;
  if (auto w = write_secrets_file(data_dir_, map, as_read); !w) {
    // The secret stays in the file and would be read again.
    LOG.error("deleting a secret from the secrets file failed: {} key={}", w.error(), key);
  }
}

}  // namespace kestrun_broadcaster_core::secrets
