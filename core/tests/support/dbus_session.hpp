#pragma once
// Real D-Bus peers for tests: a private bus daemon, and on one of them the
// Secret Service of gnome-keyring, unlocked with a password. Nothing here
// skips: a peer that cannot be started throws, and the test fails.

#include "support/child_process.hpp"
#include "support/test_support.hpp"

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kb_test {

struct VariantDeleter {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantDeleter>;

// A dbus-daemon of our own on a socket in `dir`: anyone may own any name and
// nothing is activated on demand. Stopped with the object.
class DbusDaemon {
public:
  explicit DbusDaemon(const std::filesystem::path& dir);
  ~DbusDaemon();
  DbusDaemon(const DbusDaemon&) = delete;
  DbusDaemon& operator=(const DbusDaemon&) = delete;

  const std::string& address() const { return address_; }
  // The daemon's process (a test may stop and continue it).
  int pid() const { return daemon_->pid(); }

  // Calls a method over a connection of the test's own; throws with the
  // D-Bus error text on failure. `args` is consumed when floating.
  VariantPtr call(const std::string& dest, const std::string& path, const std::string& iface,
                  const std::string& method, GVariant* args, const char* reply_type = nullptr,
                  int timeout_ms = 5000) const;
  bool has_owner(const std::string& name) const;
  // Waits until `name` has an owner; throws after `limit`.
  void wait_for_name(const std::string& name, std::chrono::milliseconds limit) const;
  // The process id of the name's owner.
  std::optional<std::uint32_t> owner_pid(const std::string& name) const;

private:
  GDBusConnection* connection() const;

  std::string address_;
  std::unique_ptr<ChildProcess> daemon_;
  mutable GDBusConnection* connection_ = nullptr;
};

// gnome-keyring's Secret Service, unlocked with a non-empty password, on a
// private session bus with HOME and XDG_RUNTIME_DIR in a temporary directory.
// libsecret keeps its session-bus connection for the life of the process, so
// there is one per test process, started on first use (which points
// DBUS_SESSION_BUS_ADDRESS at it) and stopped when the process exits.
class SecretService {
public:
  static SecretService& shared();

  const DbusDaemon& bus() const { return *bus_; }
  const std::string& address() const { return bus_->address(); }

  // An independent client (secret-tool) reads and writes the items, so the
  // tests see what another program on the desktop would see.
  std::optional<std::string> lookup(const std::string& service, const std::string& account) const;
  void store(const std::string& service, const std::string& account, const std::string& secret) const;

  // Locks the default collection, as the desktop does when the session is
  // locked, and unlocks it again with its password; both wait for the
  // service's answer. Tests that lock unlock again before they end.
  void lock_default() const;
  void unlock_default() const;
  bool default_locked() const;

  // Locks the default collection until the returned guard goes, so a test
  // that fails half-way leaves the next one an unlocked keychain.
  class LockedDefault {
  public:
    explicit LockedDefault(const SecretService& service) : service_(service) { service_.lock_default(); }
    ~LockedDefault() {
      if (service_.default_locked()) service_.unlock_default();
    }
    LockedDefault(const LockedDefault&) = delete;
    LockedDefault& operator=(const LockedDefault&) = delete;

  private:
    const SecretService& service_;
  };

  ~SecretService();

private:
  SecretService();
  std::vector<std::string> client_env() const;
  std::string default_collection() const;

  TempDir dir_;
  std::unique_ptr<DbusDaemon> bus_;
  std::optional<std::uint32_t> keyring_pid_;
};

}  // namespace kb_test
