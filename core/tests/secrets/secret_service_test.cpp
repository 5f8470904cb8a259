// The secret store against a real Secret Service: gnome-keyring, unlocked, on
// a private session bus that the test starts. What the store writes is read
// back with secret-tool, an independent client.

#include "secrets/keyring.hpp"
#include "secrets/secret_store.hpp"
#include "secrets/secrets_file.hpp"
#include "support/dbus_session.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace {

namespace secrets = kestrun_broadcaster_core::secrets;
using secrets::SecretMap;
using secrets::SecretStore;

// Both sides must use this same service name: the tests look items up under it with secret-tool,
// so a different name in the keyring code would make those lookups find nothing.
constexpr const char* kService = "kestrun-broadcaster";

// Shared ground for the tests. The Secret Service is shared, while the directory and the captured
// log belong to one test; account names carry a namespace taken from that directory, which keeps
// one test's items apart from another's.
class SecretServiceTest : public ::testing::Test {
protected:
  void SetUp() override { service = &kb_test::SecretService::shared(); }
  // Runs after each test body, also when an ASSERT ended it early, and searches the whole captured
  // log for every value registered so far. The check covers only values that went through
  // secret().
  void TearDown() override {
    const std::string text = log.all_text();
    for (const auto& s : used) EXPECT_EQ(text.find(s), std::string::npos) << "secret logged: " << s << "\n" << text;
  }
  // Registers the value for the log check in TearDown and hands it back, so wrapping a literal at
  // its first use is enough.
  std::string secret(std::string s) {
    used.push_back(s);
    return s;
  }
  // The account name as the keychain holds it: the store's key, a slash, then the directory's
  // namespace. The store itself takes the bare key, such as device-token.
  std::string account(const std::string& key) const { return key + "/" + secrets::account_namespace(dir.path()); }
  // Reads the file anew on each call, so a comparison sees what is on disk and not what an open
  // store remembers.
  SecretMap file() const { return secrets::read_secrets_file(dir.path()).entries; }

  kb_test::SecretService* service = nullptr;
  kb_test::TempDir dir;
  kb_test::CapturedLog log;
  // Keeps a mode set in the developer's environment out of the tests; a test that needs another
  // mode overrides it in its own body.
  kb_test::EnvOverride mode{"KESTRUN_BROADCASTER_SECRETS", std::nullopt};
  std::vector<std::string> used;
};

TEST_F(SecretServiceTest, OsKeyringRoundTrip) {
  secrets::BoundedKeyring keychain(std::make_shared<secrets::OsKeyring>());
  const std::string acct = account("device-token");
  const std::string first = secret("first-real-token");
  const std::string second = secret("second-real-token");

  auto missing = keychain.get(acct);
  ASSERT_TRUE(missing.has_value()) << "the Secret Service did not answer";
  EXPECT_EQ(*missing, secrets::KrResult::missing());

  // The result has two layers: the outer one says whether the keychain answered at all, the inner
  // one whether the write succeeded, with the reason if not.
  auto stored = keychain.set(acct, first);
  ASSERT_TRUE(stored.has_value());
  ASSERT_TRUE(stored->has_value()) << stored->error();
  EXPECT_EQ(service->lookup(kService, acct), first);
  EXPECT_EQ(keychain.get(acct), secrets::KrResult::found(first));

  // Replacing keeps one item, matched by its attributes.
  ASSERT_TRUE(keychain.set(acct, second).value());
  EXPECT_EQ(service->lookup(kService, acct), second);

  // An item written by another client is found by the same attributes.
  const std::string other = secret("written-by-secret-tool");
  service->store(kService, account("source-password"), other);
  EXPECT_EQ(keychain.get(account("source-password")), secrets::KrResult::found(other));

  ASSERT_TRUE(keychain.remove(acct).value());
  EXPECT_EQ(service->lookup(kService, acct), std::nullopt);
  EXPECT_EQ(keychain.get(acct), secrets::KrResult::missing());
  // Removing what is not there is done as well.
  EXPECT_TRUE(keychain.remove(acct).value());
}

TEST_F(SecretServiceTest, AutomaticModeKeepsKeychainAndCopyInStep) {
  // Before the start: the keychain has a source password and a profile
  // password; the copy has the device token.
  const std::string source = secret("real-source-password");
  const std::string profile = secret("real-profile-password");
  const std::string token = secret("real-device-token");
  service->store(kService, account("source-password"), source);
  service->store(kService, account("profile-password/p1"), profile);
  kb_test::write_file(dir / "secrets.json", secrets::render_secrets({{"device-token", token}}));

  auto store = SecretStore::open(dir.path());
  ASSERT_EQ(store.warning(), std::nullopt) << log.all_text();
  ASSERT_FALSE(store.file_only());
  // Opening has filled the gaps both ways: the token, only in the copy before, is now in the
  // keychain, and the source password has come into the copy. The profile password is not copied,
  // yet get still finds it in the keychain.
  EXPECT_EQ(service->lookup(kService, account("device-token")), token);
  EXPECT_EQ(file(), (SecretMap{{"device-token", token}, {"source-password", source}}));
  EXPECT_EQ(store.get("profile-password/p1"), profile);

  const std::string renewed = secret("renewed-device-token");
  ASSERT_TRUE(store.set("device-token", renewed));
  EXPECT_EQ(service->lookup(kService, account("device-token")), renewed);
  EXPECT_EQ(file().at("device-token"), renewed);

  store.remove("device-token");
  EXPECT_EQ(service->lookup(kService, account("device-token")), std::nullopt);
  // With the keychain unlocked the removal is complete at once, so no deletion marker stays in the
  // file. The profile password read earlier has not been copied either.
  EXPECT_EQ(file(), (SecretMap{{"source-password", source}}));
  EXPECT_EQ(store.get("device-token"), std::nullopt);
}

TEST_F(SecretServiceTest, KeyringOnlyKeepsNoCopy) {
  kb_test::EnvOverride env("KESTRUN_BROADCASTER_SECRETS", "keyring-only");
  auto store = SecretStore::open(dir.path());
  ASSERT_EQ(store.warning(), std::nullopt) << log.all_text();
  const std::string pw = secret("keyring-only-password");
  ASSERT_TRUE(store.set("profile-password/p2", pw));
  EXPECT_EQ(service->lookup(kService, account("profile-password/p2")), pw);
  EXPECT_FALSE(std::filesystem::exists(dir / "secrets.json"));
  EXPECT_EQ(store.get("profile-password/p2"), pw);
  store.remove("profile-password/p2");
  EXPECT_EQ(service->lookup(kService, account("profile-password/p2")), std::nullopt);
}

// A locked collection, as after the desktop locked the session: the items
// are there but cannot be read, replaced or removed. Each test unlocks again.
class LockedKeychainTest : public SecretServiceTest {
protected:
  void lock() { service->lock_default(); }
  // The service outlives the test, so a collection left locked by an early ASSERT would spoil the
  // tests after it. Unlocking comes first, then the base class checks the log.
  void TearDown() override {
    if (service->default_locked()) service->unlock_default();
    SecretServiceTest::TearDown();
  }
};

TEST_F(LockedKeychainTest, TheKeychainTellsALockedEntryFromAMissingOne) {
  secrets::BoundedKeyring keychain(std::make_shared<secrets::OsKeyring>());
  const std::string acct = account("device-token");
  const std::string token = secret("locked-away-token");
  service->store(kService, acct, token);
  lock();

  EXPECT_EQ(keychain.get(acct), secrets::KrResult::locked());
  // A missing entry is still told apart while locked, so a locked result means that the item
  // exists.
  EXPECT_EQ(keychain.get(account("never-stored")), secrets::KrResult::missing());
  auto written = keychain.set(acct, secret("a-replacement"));
  ASSERT_TRUE(written.has_value()) << "no answer";
  ASSERT_FALSE(written->has_value());
  EXPECT_EQ(written->error(), "the keychain is locked");
  auto removed = keychain.remove(acct);
  ASSERT_TRUE(removed.has_value()) << "no answer";
  ASSERT_FALSE(removed->has_value()) << "a locked entry counted as removed";
  EXPECT_EQ(removed->error(), "the keychain is locked");
  // Removing what does not exist is still done while locked.
  EXPECT_TRUE(keychain.remove(account("never-stored")).value());

  service->unlock_default();
  // The refused replacement and removal must have left the first value untouched.
  EXPECT_EQ(service->lookup(kService, acct), token);
  EXPECT_EQ(keychain.get(acct), secrets::KrResult::found(token));
}

TEST_F(LockedKeychainTest, TheStoreKeepsALockedSecretAndLeavesItsRemovalForLater) {
  // The usual mode: the copy holds the token, the keychain too.
  const std::string token = secret("token-behind-a-lock");
  service->store(kService, account("device-token"), token);
  kb_test::write_file(dir / "secrets.json", secrets::render_secrets({{"device-token", token}}));
  // Opened before the lock, so the store starts with a working keychain and meets the lock only at
  // the removal.
  auto store = SecretStore::open(dir.path());
  ASSERT_FALSE(store.file_only()) << log.all_text();
  lock();

  // Deleting while locked: the keychain's copy stays, so the tombstone does.
  store.remove("device-token");
  // The token itself has left the file and only the marker remains. It makes get answer with
  // nothing although the keychain still holds the token.
  EXPECT_EQ(file(), (SecretMap{{"deleted/device-token", ""}}));
  EXPECT_EQ(store.get("device-token"), std::nullopt);

  // The next start with the keychain locked still cannot remove it.
  {
    kb_test::CapturedLog again;
    // Opening retries the removal that the marker records; on failure the marker is kept for the
    // next start.
    auto reopened = SecretStore::open(dir.path());
    EXPECT_TRUE(again.contains("stale keychain entry not removed yet: the keychain is locked key=device-token",
                               "warning"))
        << again.all_text();
    EXPECT_EQ(file(), (SecretMap{{"deleted/device-token", ""}}));
  }
  service->unlock_default();
  // Shows that the item outlived both attempts, so its absence further down is the work of the
  // next open.
  EXPECT_EQ(service->lookup(kService, account("device-token")), token);
  {
    kb_test::CapturedLog again;
    auto reopened = SecretStore::open(dir.path());
    EXPECT_TRUE(again.contains("stale keychain entry removed key=device-token", "info")) << again.all_text();
  }
  EXPECT_EQ(service->lookup(kService, account("device-token")), std::nullopt);
  // The marker goes once the keychain entry is gone, which leaves the file without entries.
  EXPECT_EQ(file(), SecretMap{});
}

TEST_F(LockedKeychainTest, KeyringOnlyReadsALockedSecretAsUnreadableAndWritesFallBackToTheFile) {
  kb_test::EnvOverride env("KESTRUN_BROADCASTER_SECRETS", "keyring-only");
  const std::string token = secret("keyring-only-locked-token");
  service->store(kService, account("device-token"), token);
  lock();
  auto store = SecretStore::open(dir.path());
  // The probe's entry does not exist, so the keychain counts as working.
  ASSERT_FALSE(store.file_only()) << log.all_text();

  EXPECT_EQ(store.lookup("device-token"),
            (secrets::SecretLookup{secrets::SecretLookup::Kind::Unreadable, "the keychain is locked"}));
  EXPECT_EQ(store.lookup("source-password"), (secrets::SecretLookup{secrets::SecretLookup::Kind::Missing, ""}));
  // Here get gives the same empty answer for a locked secret as for a missing one; only lookup
  // tells them apart and gives the reason.
  EXPECT_EQ(store.get("device-token"), std::nullopt);

  const std::string pw = secret("written-while-locked");
  // The write succeeds although the keychain refuses it: the value goes to the file and the store
  // turns to file-only with a warning. The locked device token cannot be read, so the file holds
  // just the new password.
  ASSERT_TRUE(store.set("profile-password/p1", pw));
  EXPECT_TRUE(store.file_only());
  EXPECT_EQ(store.warning(),
            "keychain write failed (the keychain is locked); secrets are stored in a file readable only by this user");
  EXPECT_EQ(file(), (SecretMap{{"profile-password/p1", pw}}));
}

}  // namespace
