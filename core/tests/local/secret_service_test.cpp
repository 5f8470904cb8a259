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

constexpr const char* kService = "kestrun-broadcaster";

// Each test works in its own temporary directory but on one shared service. Secrets go through
// `secret`, which remembers them, and `TearDown` then searches the captured log for each; a value
// not passed through it is not checked.
class SecretServiceTest : public ::testing::Test {
protected:
  void SetUp() override { service = &kb_test::SecretService::shared(); }
  void TearDown() override {
    const std::string text = log.all_text();
    for (const auto& s : used) EXPECT_EQ(text.find(s), std::string::npos) << "secret logged: " << s << "\n" << text;
  }
  std::string secret(std::string s) {
    used.push_back(s);
    return s;
  }
  // The suffix is computed from the directory the store is opened on, so a lookup from outside
  // addresses the store's own item.
  std::string account(const std::string& key) const { return key + "/" + secrets::account_namespace(dir.path()); }
  SecretMap file() const { return secrets::read_secrets_file(dir.path()).entries; }

  kb_test::SecretService* service = nullptr;
  kb_test::TempDir dir;
  kb_test::CapturedLog log;
  // No value is given, so a setting in the surrounding environment does not choose the mode;
  // `KeyringOnlyKeepsNoCopy` puts its own override on top.
  kb_test::EnvOverride mode{"KESTRUN_BROADCASTER_SECRETS", std::nullopt};
  std::vector<std::string> used;
};

TEST_F(SecretServiceTest, OsKeyringRoundTrip) {
  secrets::BoundedKeyring keychain(std::make_shared<secrets::OsKeyring>());
  const std::string acct = account("device-token");
  const std::string first = secret("first-real-token");
  const std::string second = secret("second-real-token");

  // The result has two layers: the outer one is empty when the service gave no answer, the inner
  // one tells found from missing. An absent item is thus an answer, not a failure.
  auto missing = keychain.get(acct);
  ASSERT_TRUE(missing.has_value()) << "the Secret Service did not answer";
  EXPECT_EQ(*missing, secrets::KrResult::missing());

  auto stored = keychain.set(acct, first);
  ASSERT_TRUE(stored.has_value());
  // The outer layer again says whether there was an answer, the inner one whether storing worked,
  // with an error text if not.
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

// Each side starts with something the other lacks. Opening the store has to fill the gaps both
// ways, and later changes have to reach both places.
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
  // Held by the file alone before, the token has now been put into the keychain.
  EXPECT_EQ(service->lookup(kService, account("device-token")), token);
  // The source password has been copied into the file. The profile password has not, yet `get`
  // still finds it through the keychain.
  EXPECT_EQ(file(), (SecretMap{{"device-token", token}, {"source-password", source}}));
  EXPECT_EQ(store.get("profile-password/p1"), profile);

  const std::string renewed = secret("renewed-device-token");
  ASSERT_TRUE(store.set("device-token", renewed));
  EXPECT_EQ(service->lookup(kService, account("device-token")), renewed);
  EXPECT_EQ(file().at("device-token"), renewed);

  // Has to clear both places: a token left in either could be copied back to the other at the next
  // opening.
  store.remove("device-token");
  EXPECT_EQ(service->lookup(kService, account("device-token")), std::nullopt);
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
  // Checked while the password is stored, so the missing file shows that no copy was made, not
  // that one was removed.
  EXPECT_FALSE(std::filesystem::exists(dir / "secrets.json"));
  EXPECT_EQ(store.get("profile-password/p2"), pw);
  store.remove("profile-password/p2");
  EXPECT_EQ(service->lookup(kService, account("profile-password/p2")), std::nullopt);
}

}  // namespace
