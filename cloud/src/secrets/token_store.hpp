#pragma once
// The cloud link's bearer token across restarts, for one data directory: in
// the desktop keychain (service "kestrun-broadcaster", account
// "cloud-token/{namespace}") and in the private file "cloud-secrets.json".
//
// KESTRUN_BROADCASTER_SECRETS, compared byte for byte, picks how the two are
// combined: "file" (through `CloudConfig::file_only`) keeps the token in the
// file alone and never touches the keychain; "keyring-only" keeps it in the
// keychain and writes the file only when the keychain does not confirm a
// write; any other value, or none, writes the file first every time and
// mirrors it to the keychain. Lookups read the file first, so a linked device
// resumes and obeys the dashboard while the keychain is locked.
//
// Every keychain call runs on a "keychain" thread that the caller waits for
// at most 3 s. The store keeps nothing in memory: each call reads the file and
// asks the keychain again. Not synchronised; the link's thread alone uses it.
// The token is never logged.

#include "secrets/keyring.hpp"
#include "util/result.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrun_broadcaster_cloud::secrets {

inline constexpr std::string_view kTokenKey = "cloud-token";
inline constexpr std::string_view kTokenTombstone = "deleted/cloud-token";
inline constexpr std::string_view kSecretsFileName = "cloud-secrets.json";
// Far above the one token (at most `client::kMaxTokenBytes`) and its
// tombstone that the file holds. A larger file reads as absent, and none is
// ever written.
inline constexpr std::size_t kMaxSecretsFileBytes = 4 * 1024 * 1024;
// Why a lookup had no answer, unless the keychain said it is locked.
inline constexpr std::string_view kNoAnswer = "the keychain did not answer";

// One keychain read. Locked: the entry exists but its collection is locked.
struct Kr {
  enum class Kind { Found, Missing, Locked, Failed };
  Kind kind = Kind::Missing;
  std::string secret;  // Found only
  bool operator==(const Kr&) const = default;
};

struct TokenLookup {
  // NoAnswer: the keychain is locked, failed, stayed silent for 3 s, or its
  // thread did not start. The link keeps its state then and asks again later.
  enum class Kind { Found, Missing, NoAnswer };
  Kind kind = Kind::Missing;
  std::string token;  // Found only
  // NoAnswer only: kNoAnswer, or the keychain's word that it is locked.
  std::string reason;
  bool operator==(const TokenLookup&) const = default;
};

using kestrun_broadcaster_core::secrets::BoundedKeyring;

// Absent when no answer came within the limit.
std::optional<Kr> kr_get(const BoundedKeyring& keychain, const std::string& account);
// True only when the keychain confirmed the write within the limit.
bool kr_set(const BoundedKeyring& keychain, const std::string& account, const std::string& secret);
// True only when the keychain confirmed within the limit that the entry is gone.
bool kr_delete(const BoundedKeyring& keychain, const std::string& account);

class TokenStore {
public:
  // Reads KESTRUN_BROADCASTER_SECRETS now; touches neither the file nor the
  // keychain. Never fails.
  static TokenStore open(const std::filesystem::path& data_dir, bool file_only);
  // The same over another keychain back end (tests use fakes).
  static TokenStore open_with(const std::filesystem::path& data_dir, bool file_only,
                              std::shared_ptr<kestrun_broadcaster_core::secrets::Keyring> keychain);

  // A stored token holding a control character (`util::is_header_safe`)
  // reads as missing, with a warning.
  TokenLookup lookup() const;
  // Fails only when the file must be written and cannot be: "writing {}: {}".
  kestrun_broadcaster_core::util::Result<void, std::string> set(std::string_view token) const;
  // The store's delete (a C++ keyword, hence the name). Failures are logged.
  void remove() const;

  const std::filesystem::path& path() const { return path_; }
  const std::string& account() const { return account_; }
  bool use_keychain() const { return use_keychain_; }
  bool file_copy() const { return file_copy_; }

private:
  TokenLookup lookup_raw() const;

  TokenStore(std::filesystem::path path, std::string account, bool use_keychain, bool file_copy,
             std::shared_ptr<kestrun_broadcaster_core::secrets::Keyring> keychain)
      : path_(std::move(path)),
        account_(std::move(account)),
        use_keychain_(use_keychain),
        file_copy_(file_copy),
        keychain_(std::move(keychain)) {}

  std::filesystem::path path_;  // the data directory as configured, joined with the file name
  std::string account_;         // "cloud-token/{namespace}"
  bool use_keychain_;
  bool file_copy_;
  BoundedKeyring keychain_;
};

}  // namespace kestrun_broadcaster_cloud::secrets
