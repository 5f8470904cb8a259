// A kept log-in whose device token sits in a locked keychain (gnome-keyring
// on a private bus, locked as the desktop locks it): the core keeps the
// log-in, says why it cannot use it, and reads the token once the keychain
// is unlocked.

#include "support/core_fixture.hpp"
#include "support/dbus_session.hpp"
#include "support/fake_backend.hpp"

#include "secrets/secret_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace kb_core_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLockedToken = "device-token-behind-a-lock";

bool has_warning(const kb::api::Snapshot& s, kb::api::WarningCode code) {
  for (const auto& w : s.warnings) {
    if (w.code == code) return true;
  }
  return false;
}

TEST_F(CoreTest, ALockedKeychainKeepsTheLogInAndItsTokenIsReadOnceUnlocked) {
  auto& service = kb_test::SecretService::shared();
  kb_test::EnvOverride mode("KESTRUN_BROADCASTER_SECRETS", "keyring-only");
  auto state = quiet_state();
  state.device_id = "dev-1";
  state.radio = kb::api::RadioRef{"radio", "Radio"};
  state.backend_url = kBackend;
  state.mode = kb::api::Mode::Kestrun;
  write_state(state);
  service.store("kestrun-broadcaster", "device-token/" + kb::secrets::account_namespace(dir_.path()), kLockedToken);
  const kb_test::SecretService::LockedDefault locked_keychain(service);
  kb_test::CapturedLog log;

  start();
  const auto s = broadcaster_->snapshot();
  EXPECT_TRUE(s.logged_in);
  EXPECT_EQ(s.device_id, "dev-1");
  EXPECT_EQ(s.go_on_air_blocker, kb::api::Blocker::NotLoggedIn);
  EXPECT_EQ(s.warnings, (std::vector<kb::api::Warning>{{kb::api::WarningCode::KeychainLocked,
                                                        "the device token cannot be read now (the keychain is locked)"}}));
  EXPECT_TRUE(log.contains("device token cannot be read now: the keychain is locked; keeping the log-in", "warning"))
      << log.all_text();
  EXPECT_FALSE(log.contains("log in again"));
  EXPECT_FALSE(core().state.lock()->device_token);

  service.unlock_default();
  // Read again within the loop's retry interval plus the keychain's limit.
  EXPECT_TRUE(kb_test::eventually([&] { return core().state.lock()->device_token == std::string(kLockedToken); },
                                  20s));
  EXPECT_TRUE(log.contains("device token read: the keychain answered", "info"));
  EXPECT_TRUE(kb_test::eventually(
      [&] { return !has_warning(broadcaster_->snapshot(), kb::api::WarningCode::KeychainLocked); }, 5s));
  EXPECT_TRUE(broadcaster_->snapshot().logged_in);
  EXPECT_FALSE(log.contains(kLockedToken));
}

TEST_F(CoreTest, GoingOnAirWithTheKeychainLockedNamesTheLockAndWorksOnceItIsUnlocked) {
  auto& service = kb_test::SecretService::shared();
  kb_test::EnvOverride mode("KESTRUN_BROADCASTER_SECRETS", "keyring-only");
  kb_test::FakeBackend fake;
  kb::backend::DeviceConfig config;
  config.radio = {"radio", "Radio"};
  config.source = {"source", "src-pass-locked"};
  config.streams = {kb::backend::StreamWire{1, "high", "/high.mp3", 128, "mp3", true}};
  config.targets = {kb::api::TargetInfo{"local", "127.0.0.1", 9, false}};
  fake.set_radio(kb_test::FakeRadio{config, std::nullopt});
  fake.add_device(kLockedToken, "dev-1");
  auto state = quiet_state();
  state.device_id = "dev-1";
  state.radio = kb::api::RadioRef{"radio", "Radio"};
  state.backend_url = fake.url();
  state.mode = kb::api::Mode::Kestrun;
  write_state(state);
  service.store("kestrun-broadcaster", "device-token/" + kb::secrets::account_namespace(dir_.path()), kLockedToken);
  const kb_test::SecretService::LockedDefault locked_keychain(service);
  auto opts = options();
  opts.backend_url = fake.url();
  start(opts);

  // The log-in is kept: the refusal names the lock, and the page is given
  // the warning that tells it apart from a log-out (the blocker keeps its value).
  auto refused = broadcaster_->go_on_air().wait();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CoreError::storage("the keychain is locked"));
  EXPECT_EQ(refused.error().display(), "storage error: the keychain is locked");
  const auto s = broadcaster_->snapshot();
  EXPECT_EQ(s.go_on_air_blocker, kb::api::Blocker::NotLoggedIn);
  EXPECT_TRUE(has_warning(s, kb::api::WarningCode::KeychainLocked));
  EXPECT_TRUE(fake.requests_to("go-on-air/").empty());

  // Unlocked: the next try goes on air with the kept log-in, without waiting
  // for the heartbeat loop to look at the keychain again.
  service.unlock_default();
  auto r = broadcaster_->go_on_air().wait();
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(fake.on_air_device(), std::string("dev-1"));
  EXPECT_EQ(broadcaster_->role(), kb::api::Role::OnAir);
  EXPECT_TRUE(fake.requests_to("login/").empty());
}

}  // namespace
}  // namespace kb_core_test
