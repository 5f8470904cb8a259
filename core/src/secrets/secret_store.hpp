#pragma once
// The core's secrets: the device token, the source password and the profile
// passwords. They live in the desktop keychain and, unless told otherwise,
// also in "secrets.json" (the unattended copy), so a station can start and go
// on air while the keychain is locked. When the keychain cannot be used the
// store falls back to the file alone and keeps a warning for the snapshot.
//
// KESTRUN_BROADCASTER_SECRETS, compared exactly: "file" uses only the file;
// "keyring-only" uses the keychain without a copy (the file only after a
// fallback); anything else, or nothing, keeps the copy, reconciled at start.
//
// Not synchronised: the owner keeps it behind a mutex (overlapping calls abort
// where use checks are built). Every keychain call blocks for at most 3 s.

#include "secrets/keyring.hpp"
#include "util/result.hpp"
#include "util/use_check.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrun_broadcaster_core::secrets {

// Keys the core uses (each also names a keychain account).
inline constexpr std::string_view kDeviceToken = "device-token";
inline constexpr std::string_view kSourcePassword = "source-password";
inline constexpr std::string_view kProfilePasswordPrefix = "profile-password/";
// A deleted secret leaves "deleted/{key}" = "" in the file until its keychain
// entry is gone too.
inline constexpr std::string_view kTombstonePrefix = "deleted/";

// Why `set` failed: "secrets.json" could not be written. The core reports it
// as its storage error, with `message` as the detail.
struct StoreError {
  std::string message;  // "writing secrets file: {}"
  bool operator==(const StoreError&) const = default;
};

// 64-bit FNV-1a of the bytes.
std::uint64_t fnv1a64(std::string_view bytes);
// Eight lower-case hex digits naming the data directory in keychain accounts:
// FNV-1a of the canonical path's text, upper half xor lower half.
std::string account_namespace(const std::filesystem::path& data_dir);

// A secret as the store finds it. Unreadable: the keychain may hold it but
// cannot give it now (locked, failing or silent), and no copy in the file
// stands in; `text` says why. A caller keeps what depends on the secret then,
// rather than taking it as gone.
struct SecretLookup {
  enum class Kind { Found, Missing, Unreadable };
  Kind kind = Kind::Missing;
  std::string text;  // the secret (Found) or the reason (Unreadable)
  bool operator==(const SecretLookup&) const = default;
};

class SecretStore {
public:
  // Reads the mode, probes the keychain and reconciles the copy. Never fails.
  static SecretStore open(const std::filesystem::path& data_dir);
  // The same over another keychain back end (tests use fakes).
  static SecretStore open_with(const std::filesystem::path& data_dir, std::shared_ptr<Keyring> keychain);

  std::optional<std::string> get(std::string_view key);
  // `get`, telling a missing secret from one the keychain cannot give now.
  SecretLookup lookup(std::string_view key);
  util::Result<void, StoreError> set(std::string_view key, std::string_view value);
  // The store's delete (a C++ keyword, hence the name). Never fails towards
  // the caller; a file that cannot be written is logged as an error.
  void remove(std::string_view key);
  // Switches to the file alone for the rest of the process, with a warning.
  void fallback(std::string_view reason);

  // The fallback warning the snapshot shows, once the store has fallen back.
  const std::optional<std::string>& warning() const {
    const auto in_use = serial_.enter();
    return warning_;
  }
  bool file_only() const {
    const auto in_use = serial_.enter();
    return file_only_;
  }
  bool unattended_copy() const { return unattended_copy_; }
  // The eight hex digits (`namespace` is a C++ keyword).
  const std::string& account_ns() const { return namespace_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  // The keychain account of `key`: "{key}/{namespace}".
  std::string account(std::string_view key) const;

private:
  SecretStore(std::filesystem::path data_dir, std::string ns, std::shared_ptr<Keyring> keychain, bool unattended_copy);
  void reconcile();
  SecretLookup find(std::string_view key);

  std::filesystem::path data_dir_;
  std::string namespace_;
  std::optional<std::string> warning_;
  BoundedKeyring keychain_;
  bool file_only_ = true;
  bool unattended_copy_ = false;
  util::SerialUseCheck serial_{"SecretStore"};
};

}  // namespace kestrun_broadcaster_core::secrets
