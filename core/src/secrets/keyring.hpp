#pragma once
// The desktop keychain as the secret store sees it. A `Keyring` is the plain,
// blocking back end (the Secret Service through libsecret, or a test's fake);
// `BoundedKeyring` runs each of its calls on a fresh "keychain" thread and
// gives up after a time limit, because a locked or stuck keychain can block
// for as long as it likes and the core must not wait for it.

#include "util/result.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrun_broadcaster_core::secrets {

// Every keychain item of the program carries this value in its "service"
// attribute; the "username" attribute holds the account.
inline constexpr std::string_view kKeychainService = "kestrun-broadcaster";

// How long a caller waits for one keychain call.
inline constexpr std::chrono::milliseconds kKeychainLimit{3000};

// What a keychain says of an entry that exists but cannot be read, written or
// removed now because its collection is locked.
inline constexpr std::string_view kKeychainLocked = "the keychain is locked";

// The outcome of a keychain read. Missing is only "no such entry": an entry
// that exists but cannot be read now (its collection locked) is Locked, which
// callers treat as no answer, never as an absent secret.
class KrResult {
public:
  enum class Kind { Found, Missing, Locked, Error };

  static KrResult found(std::string secret) { return KrResult(Kind::Found, std::move(secret)); }
  static KrResult missing() { return KrResult(Kind::Missing, {}); }
  static KrResult locked() { return KrResult(Kind::Locked, std::string(kKeychainLocked)); }
  static KrResult error(std::string text) { return KrResult(Kind::Error, std::move(text)); }

  Kind kind() const { return kind_; }
  bool is_found() const { return kind_ == Kind::Found; }
  // The secret (Found), why it cannot be read now (Locked) or the keychain's
  // error text (Error); empty for Missing.
  const std::string& text() const { return text_; }

  bool operator==(const KrResult&) const = default;

private:
  KrResult(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// The outcome of a keychain write or removal: done, or the keychain's error text.
using KrDone = util::Result<void, std::string>;

// The keychain operations get, set and delete. They block their caller for as
// long as the keychain takes; wrap them in a BoundedKeyring before use. The
// delete operation is called `remove` here because `delete` is a C++ keyword.
class Keyring {
public:
  virtual ~Keyring() = default;
  virtual KrResult get(const std::string& account) = 0;
  virtual KrDone set(const std::string& account, const std::string& secret) = 0;
  // Removing an entry that does not exist is done, not an error; one that
  // exists and could not be removed (locked) is an error.
  virtual KrDone remove(const std::string& account) = 0;
};

// The freedesktop Secret Service on the session bus (libsecret). Items are
// matched by the attributes "service" (kKeychainService) and "username".
// It never asks to unlock anything: a prompt may wait for a user who is not
// there, and a locked item must read as locked, not as absent.
class OsKeyring final : public Keyring {
public:
  KrResult get(const std::string& account) override;
  KrDone set(const std::string& account, const std::string& secret) override;
  KrDone remove(const std::string& account) override;
};

// Puts the time limit around any Keyring: each call runs on its own thread
// named "keychain", and the caller waits at most `limit` for the outcome. No
// outcome in time (or a thread that could not start or ended without one) is
// "no answer": nullopt. The thread is never joined; one that hangs stays
// behind, keeping the back end alive, and its late outcome is dropped.
class BoundedKeyring {
public:
  explicit BoundedKeyring(std::shared_ptr<Keyring> inner, std::chrono::milliseconds limit = kKeychainLimit);

  std::optional<KrResult> get(const std::string& account) const;
  std::optional<KrDone> set(const std::string& account, const std::string& secret) const;
  std::optional<KrDone> remove(const std::string& account) const;

private:
  std::shared_ptr<Keyring> inner_;
  std::chrono::milliseconds limit_;
};

}  // namespace kestrun_broadcaster_core::secrets
