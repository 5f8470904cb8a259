// The device's identity against the fake radio: log-in (refusals, the choice
// of a radio, success in both modes, a token that cannot be stored), replies
// of an identity that is gone, log-out and the channel change.

#include "support/core_fixture.hpp"
#include "core/backend_loop_testing.hpp"
#include "secrets/secret_store.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_keyring.hpp"
#include "support/fs_seam.hpp"
#include "support/test_support.hpp"
#include "json/codec.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <iostream>
#include <thread>

namespace kb_core_test {
namespace {

namespace backend = kb::backend;
namespace secrets = kb::secrets;
using namespace std::chrono_literals;
using kb::api::LoginOutcome;
using kb::api::RadioRef;

constexpr const char* kOldToken = "tok-old-a1c9";
constexpr const char* kSourcePassword = "src-pass-5e2d";
// Blanks at both ends: a password is sent as it is, never trimmed.
constexpr const char* kAnnPassword = " pw-ann-3f ";
constexpr const char* kBobPassword = "pw-bob-8c41";
// The token the fake radio issues for its first completed log-in, together with the device id
// "dev-login-1".
constexpr const char* kFirstLoginToken = "tok-login-1-e71c";

const RadioRef kFm{"kestrun-fm", "Kestrun FM"};
// A second radio, not to be mixed up with the channel "jazz" of the first one.
const RadioRef kJazz{"jazz-fm", "Jazz FM"};

// Has no streams or targets, so a test that wants to go on air adds its own. The fake radio
// numbers the versions: the first configuration is seen as v1, and each change after it counts up.
backend::DeviceConfig radio_config() {
  backend::DeviceConfig c;
  c.radio = kFm;
  c.source = {"source", kSourcePassword};
  c.channel = kb::api::ChannelRef{"main", "Main"};
  c.channels = {kb::api::ChannelRef{"main", "Main"}, kb::api::ChannelRef{"jazz", "Jazz"}};
  return c;
}

// Runs a real core against a fake radio. The fake is a member here and the core belongs to the
// base class, so by the order of destruction the fake would go first; the destructor therefore
// ends the core by hand.
class IdentityTest : public CoreTest {
protected:
  IdentityTest() {
    fake_.set_radio(kb_test::FakeRadio{radio_config(), std::nullopt});
    fake_.add_user("ann", kAnnPassword, {kFm});
    // Two radios make the backend ask which one is meant, while ann with her single radio is
    // logged in at once.
    fake_.add_user("bob", kBobPassword, {kFm, kJazz});
  }
  // The core goes first: its client's open connections would hold up the
  // fake radio's end.
  ~IdentityTest() override {
    if (broadcaster_) broadcaster_->shutdown();
    broadcaster_.reset();
    // Threads are counted by name across the process, so one left over from this test would be
    // counted in the next.
    EXPECT_TRUE(kb_test::eventually([] { return count_threads_named("kestrun-core") == 0; }, kCoreThreadsEnd));
  }

  // A state logged in as "dev-old" with its token stored, in `mode`.
  void use_old_identity(std::optional<kb::api::Mode> mode = kb::api::Mode::Kestrun) {
    // Has to run before start(), which loads the state and the token. No configuration is saved,
    // so the core still has to fetch one.
    auto s = quiet_state();
    s.mode = mode;
    s.device_id = "dev-old";
    s.backend_url = fake_.url();
    s.radio = kFm;
    write_state(s);
    store_secret(secrets::kDeviceToken, kOldToken);
    // The fake has to know the token as well, or it would not take the core's requests for those
    // of a device.
    fake_.add_device(kOldToken, "dev-old");
  }

  // Hides the base version to point the core at the fake radio. A test that calls
  // CoreTest::start() directly gets the base options and their address instead.
  kb::api::CoreOptions options() const {
    auto o = CoreTest::options();
    o.backend_url = fake_.url();
    return o;
  }
  Broadcaster& start() { return CoreTest::start(options()); }

  // Blocks until the log-in is decided. A test that has to act while a log-in is under way calls
  // the broadcaster itself and waits later.
  kb::core::CoreResult<LoginOutcome> login(std::string user, std::string password,
                                           std::optional<std::string> radio = std::nullopt) {
    return broadcaster_->login(std::move(user), std::move(password), std::move(radio)).wait();
  }

  // Opens the store anew at each call, so the answer is what was really saved and not what the
  // core holds in memory.
  std::optional<std::string> stored(std::string_view key) { return secrets::SecretStore::open(dir_.path()).get(key); }
  std::string state_file() const { return kb_test::read_file(dir_ / "state.json"); }
  kb::api::Snapshot snap() { return broadcaster_->snapshot(); }

  // The requests to `endpoint` that carried `token` as their bearer.
  std::size_t requests_with(const std::string& endpoint, const std::string& token) const {
    // Tells the requests of the old and the new identity apart, which a plain count per endpoint
    // could not do.
    std::size_t n = 0;
    for (const auto& r : fake_.requests_to(endpoint)) n += r.header("authorization") == "Bearer " + token ? 1 : 0;
    return n;
  }

  kb_test::FakeBackend fake_;
};

std::string describe(const kb::util::Result<LoginOutcome, CoreError>& r) {
  return r ? std::string("an outcome") : r.error().debug();
}

// ---- log-in ----

// A log-in reply naming `device_id` and `codename`.
kb_test::ScriptedReply login_reply(const std::string& device_id, const std::string& codename) {
  // The token is an acceptable one, so that only the device id or the codename can be the reason
  // for a refusal.
  backend::LoginReply reply;
  reply.device_id = device_id;
  reply.token = "tok-x";
  reply.radio = RadioRef{codename, "Kestrun FM"};
  return kb_test::ScriptedReply{200, kb::json::to_text(reply)};
}

// All cases run against one core, one after the other. That works only because a refused log-in
// leaves nothing behind, which is checked after each of them.
TEST_F(IdentityTest, RefusedLogInsChangeNothing) {
  struct Case {
    const char* name;
    std::string user;
    std::string password;
    std::optional<kb_test::ScriptedReply> reply;
    CoreError want;
    bool sent;
  };
  const auto required = CoreError::invalid_input("username and password are required");
  // The error names the address that was called, which depends on the fake's port; only the fault
  // at the end differs from case to case.
  const auto unusable = [&](const std::string& fault) {
    return CoreError::backend("unexpected reply: error decoding the reply body for url (" + fake_.url() +
                              "/api/v3/broadcaster/login/): " + fault);
  };
  // One character over the limit: 257 where 256 are allowed.
  const std::string too_long(kb::backend::kIdentifierChars + 1, 'i');
  // The wrong password is ann's own without its blanks. The last case sends an escape, the
  // password and a line break: the control characters go, the password with its blanks becomes
  // "[redacted]", and the text is cut to 120 characters. "bad [31m[redacted]" takes 18 of them,
  // which leaves 102 for the 'z'.
  const Case cases[] = {
      {"blank user name", " \t ", kAnnPassword, std::nullopt, required, false},
      {"empty password", "ann", "", std::nullopt, required, false},
      {"wrong password", "ann", "pw-ann-3f", std::nullopt, CoreError::invalid_credentials(), true},
      {"401 saying device_revoked", "ann", kAnnPassword,
       kb_test::ScriptedReply{401, R"({"code":"device_revoked","detail":"gone"})"}, CoreError::invalid_credentials(),
       true},
      {"400 radio_required", "bob", kBobPassword,
       kb_test::ScriptedReply{400, R"({"code":"radio_required","detail":"pick one"})"}, CoreError::radio_required(),
       true},
      {"429", "ann", kAnnPassword, kb_test::ScriptedReply{429, R"({"code":"throttled"})"},
       CoreError::backend("too many attempts, try again in a minute"), true},
      {"reply without token", "ann", kAnnPassword,
       kb_test::ScriptedReply{200, R"({"device_id":"dev-x","radio":{"codename":"kestrun-fm","name":"Kestrun FM"}})"},
       CoreError::backend("unexpected reply: login reply without device_id/token/radio"), true},
      {"user name longer than any real one", std::string(4'000'000, 'a'), kAnnPassword, std::nullopt,
       CoreError::invalid_input("the user name or password is too long (at most 1000 characters)"), false},
      {"password longer than any real one", "ann", std::string(1001, 'p'), std::nullopt,
       CoreError::invalid_input("the user name or password is too long (at most 1000 characters)"), false},
      {"token that would break the head", "ann", kAnnPassword,
       kb_test::ScriptedReply{200, R"({"device_id":"dev-x","token":"tok\r\nX-Injected: yes",)"
                                   R"("radio":{"codename":"kestrun-fm","name":"Kestrun FM"}})"},
       CoreError::backend("the backend sent a token that cannot be used"), true},
      {"token longer than any real one", "ann", kAnnPassword,
       kb_test::ScriptedReply{200, R"({"device_id":"dev-x","token":")" + std::string(8 * 1024 + 1, 't') +
                                       R"(","radio":{"codename":"kestrun-fm","name":"Kestrun FM"}})"},
       CoreError::backend("the backend sent a token that cannot be used"), true},
      {"empty token", "ann", kAnnPassword,
       kb_test::ScriptedReply{200, R"({"device_id":"dev-x","token":"","radio":{"codename":"kestrun-fm","name":"F"}})"},
       CoreError::backend("the backend sent a token that cannot be used"), true},
      // Both are kept whole in "state.json" and sent back as they are.
      {"device id longer than an identifier", "ann", kAnnPassword, login_reply(too_long, "kestrun-fm"),
       unusable("device_id is longer than 256 characters"), true},
      {"device id with an escape", "ann", kAnnPassword, login_reply("dev\x1b[2J", "kestrun-fm"),
       unusable("device_id holds a control character"), true},
      {"codename longer than an identifier", "ann", kAnnPassword, login_reply("dev-x", too_long),
       unusable("radio.codename is longer than 256 characters"), true},
      {"codename with a line break", "ann", kAnnPassword, login_reply("dev-x", "fm\r\nX: y"),
       unusable("radio.codename holds a control character"), true},
      {"refusal echoing the password", "ann", kAnnPassword,
       kb_test::ScriptedReply{500, std::string(R"({"code":"x","detail":"bad \u001b[31m)") + kAnnPassword + R"(\n)" +
                                       std::string(5000, 'z') + R"("})"},
       CoreError::backend("bad [31m[redacted]" + std::string(120 - 18, 'z')), true},
  };
  start();
  // Read after the start, so that anything the core writes while starting is not mistaken for an
  // effect of a log-in.
  const std::string before = state_file();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script waits for the next log-in request. Rows that are refused before sending carry
    // none, since it would stay queued and answer the following row.
    if (c.reply) fake_.fail_next("login/", *c.reply);
    const auto sent_before = fake_.requests_to("login/").size();
    auto r = login(c.user, c.password);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want) << r.error().debug();
    // Input that is blank or too long has to be refused before a request is made; in the other
    // rows exactly one goes out, without a retry.
    EXPECT_EQ(fake_.requests_to("login/").size(), sent_before + (c.sent ? 1 : 0));
    EXPECT_FALSE(snap().logged_in);
    EXPECT_FALSE(stored(secrets::kDeviceToken));
    EXPECT_EQ(state_file(), before);
  }
  // A configuration is fetched only for a device that is logged in, so none was asked for in the
  // whole run.
  EXPECT_TRUE(fake_.requests_to("config/").empty());
}

TEST_F(IdentityTest, AnUnreachableBackendFailsTheLogInAndIsRecorded) {
  CoreTest::start();  // a backend address where nothing listens
  auto r = login("ann", kAnnPassword);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::BackendUnreachable) << r.error().debug();
  const auto s = snap();
  EXPECT_FALSE(s.logged_in);
  EXPECT_FALSE(s.backend.reachable);
  // The log-in alone records the outage: without an identity there is no heartbeat that could have
  // noticed it.
  EXPECT_TRUE(s.backend.unreachable_since);
}

TEST_F(IdentityTest, AChoiceOfRadiosChangesNothingUntilOneIsPicked) {
  start();
  auto r = login("bob", kBobPassword);
  ASSERT_TRUE(r) << describe(r);
  // The call succeeds although nobody is logged in yet: a choice is an outcome, not an error, and
  // the caller repeats the log-in with a codename.
  EXPECT_EQ(*r, LoginOutcome::choose_radio({kFm, kJazz}));

  // An empty choice wins over a device id and token in the same reply.
  fake_.fail_next("login/", kb_test::ScriptedReply{200, R"({"choose_radio":[],"device_id":"dev-x","token":"tok-x",)"
                                                        R"("radio":{"codename":"kestrun-fm","name":"Kestrun FM"}})"});
  r = login("bob", kBobPassword);
  ASSERT_TRUE(r) << describe(r);
  EXPECT_EQ(*r, LoginOutcome::choose_radio({}));
  EXPECT_FALSE(snap().logged_in);
  EXPECT_FALSE(stored(secrets::kDeviceToken));
  EXPECT_EQ(state_file().find("dev-x"), std::string::npos);
  EXPECT_TRUE(fake_.requests_to("config/").empty());
  // A reply that asks for a choice still shows that the backend can be reached.
  EXPECT_TRUE(snap().backend.reachable);

  r = login("bob", kBobPassword, "jazz-fm");
  ASSERT_TRUE(r) << describe(r);
  // The device is the fake's first, which shows that the two attempts before it did not register
  // one.
  EXPECT_EQ(*r, LoginOutcome::logged_in(kJazz, "dev-login-1"));
  const auto sent = kb::json::from_text<backend::LoginRequest>(fake_.requests_to("login/").back().body);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->radio, std::optional<std::string>("jazz-fm"));
}

TEST_F(IdentityTest, ALogInStoresTheTokenFetchesTheConfigurationAndSendsAHeartbeat) {
  kb_test::CapturedLog log;
  start();
  // The user name carries blanks and a tab that have to go, the password carries blanks that have
  // to stay; both are checked in the request below.
  auto r = login("  ann\t", kAnnPassword);
  ASSERT_TRUE(r) << describe(r);
  EXPECT_EQ(*r, LoginOutcome::logged_in(kFm, "dev-login-1"));

  const auto logins = fake_.requests_to("login/");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_FALSE(logins[0].has_header("authorization"));
  // Without a choice the key is left out altogether, not sent as null.
  EXPECT_EQ(logins[0].body.find("\"radio\""), std::string::npos) << logins[0].body;
  const auto sent = kb::json::from_text<backend::LoginRequest>(logins[0].body);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->username, "ann");
  EXPECT_EQ(sent->password, kAnnPassword);
  EXPECT_EQ(sent->device_name, "test-device");
  EXPECT_EQ(sent->os, "linux test");
  EXPECT_EQ(sent->app_version, "1.4.0");

  // The token lives in the secret store, never in "state.json"; the mode
  // became Kestrun from none; the configuration came before the log-in ended.
  EXPECT_EQ(stored(secrets::kDeviceToken), std::string(kFirstLoginToken));
  const std::string file = state_file();
  EXPECT_EQ(file.find(kFirstLoginToken), std::string::npos);
  EXPECT_NE(file.find("\"device_id\": \"dev-login-1\""), std::string::npos) << file;
  EXPECT_NE(file.find("\"mode\": \"kestrun\""), std::string::npos) << file;
  EXPECT_NE(file.find("\"backend_url\": \"" + fake_.url() + "\""), std::string::npos) << file;
  // The log-in's own fetch; the heartbeat loop, woken while it is under way,
  // may see the new token and its configuration still needed and fetch too.
  EXPECT_GE(requests_with("config/", kFirstLoginToken), 1u);
  // Taken straight after the log-in, without waiting: version v1 is already there because the
  // log-in ends only after its own fetch.
  const auto s = snap();
  EXPECT_TRUE(s.logged_in);
  EXPECT_EQ(s.device_id, std::optional<std::string>("dev-login-1"));
  EXPECT_EQ(s.config_version, std::optional<std::string>("v1"));
  // The password of the source arrives with the configuration and goes to the secret store like
  // the token.
  EXPECT_EQ(stored(secrets::kSourcePassword), std::string(kSourcePassword));

  // The heartbeat comes from the loop and not from the log-in call, so it has to be waited for.
  ASSERT_TRUE(kb_test::eventually([&] { return requests_with("heartbeat/", kFirstLoginToken) >= 1; }));
  EXPECT_TRUE(log.contains("logged in (device on standby) radio=kestrun-fm device=dev-login-1", "info"));
  EXPECT_EQ(log.all_text().find(kFirstLoginToken), std::string::npos);
  // Searched without its blanks, so the password is found in the log whether it was trimmed or
  // not.
  EXPECT_EQ(log.all_text().find("pw-ann-3f"), std::string::npos);
  EXPECT_EQ(log.all_text().find(kSourcePassword), std::string::npos);
}

// Takes every text and list to its limit, saves the result and starts again from it. It fails if a
// limit is raised so far that the state file could outgrow what the core reads back.
TEST_F(IdentityTest, TheLargestLogInAndConfigurationTheLimitsKeepAreSavedAndReadBack) {
  const RadioRef radio{widest(backend::kIdentifierChars), widest(backend::kNameChars)};
  const std::string device_id = widest(backend::kIdentifierChars);
  const std::string token = "tok-largest-61d0";
  const auto config = largest_config(radio, kSourcePassword);
  {
    // Within every limit: nothing is refused or taken out.
    auto cleaned = config;
    // Makes sure of the test's own premise. If cleaning changed anything, the comparisons further
    // down would fail for a reason that has nothing to do with saving.
    ASSERT_FALSE(backend::identifier_fault(cleaned));
    ASSERT_FALSE(backend::clean_config(cleaned).trimmed());
    ASSERT_TRUE(backend::clean_names(cleaned).empty());
    ASSERT_EQ(cleaned, config);
  }
  fake_.set_radio(kb_test::FakeRadio{config, 1.0});
  // The scripted log-in reply bypasses the fake's own bookkeeping, so the device is registered by
  // hand. Otherwise its token would be unknown in the requests that follow.
  fake_.add_device(token, device_id);
  backend::LoginReply reply;
  reply.device_id = device_id;
  reply.token = token;
  reply.radio = radio;
  fake_.fail_next("login/", kb_test::ScriptedReply{200, kb::json::to_text(reply)});

  kb_test::CapturedLog log;
  start();
  auto r = login("ann", kAnnPassword);
  ASSERT_TRUE(r) << describe(r);
  EXPECT_EQ(*r, LoginOutcome::logged_in(radio, device_id));
  ASSERT_TRUE(kb_test::eventually([&] { return snap().config_version == config.config_version; }));
  EXPECT_FALSE(log.contains("the configuration goes past"));
  EXPECT_FALSE(log.contains("too long: cut"));
  // The identifiers are cut in the log lines, never written whole.
  EXPECT_TRUE(log.contains("(56 more)", "info"));
  EXPECT_FALSE(log.contains(device_id));

  const std::size_t size = state_file().size();
  SCOPED_TRACE("state.json with the largest log-in and configuration: " + std::to_string(size) + " bytes");
  std::cout << "[ size     ] state.json with the largest log-in and configuration: " << size << " bytes\n";
  // A quarter of the limit leaves room for the state to grow before a file could become too large
  // to load.
  EXPECT_LT(size, kb::persist::kMaxStateFileBytes / 4);

  // The old core has to be gone before the next one starts on the same directory. What is seen
  // from here on comes from the saved files.
  broadcaster_->shutdown();
  broadcaster_.reset();
  start();
  const auto s = snap();
  EXPECT_TRUE(s.logged_in);
  EXPECT_EQ(s.device_id, device_id);
  EXPECT_EQ(s.radio, radio);
  EXPECT_EQ(s.config_version, config.config_version);
  EXPECT_EQ(s.channels, config.channels);
  EXPECT_EQ(s.streams.size(), backend::kMaxStreams);
  auto expected = config;
  // The source password is kept in the secret store and not in the saved configuration, so the
  // expected value has to lose it too.
  expected.source.password.clear();
  auto st = core().state.lock();
  EXPECT_EQ(st->persisted.config, expected);
  EXPECT_EQ(st->persisted.device_id, device_id);
  EXPECT_EQ(st->persisted.radio, radio);
  EXPECT_EQ(st->device_token, token);
}

TEST_F(IdentityTest, StandAloneModeStaysAfterALogInAndSendsNoHeartbeat) {
  // The idle second of the heartbeat loop passes ten times as fast.
  kb::core::HeartbeatPaceForTesting pace(10);
  auto s = quiet_state();
  // A log-in turns only a missing mode into Kestrun; one that the user has chosen stays.
  s.mode = kb::api::Mode::Standalone;
  write_state(s);
  start();
  auto r = login("ann", kAnnPassword);
  ASSERT_TRUE(r) << describe(r);
  EXPECT_EQ(snap().mode, kb::api::Mode::Standalone);
  // Exactly one fetch, made by the log-in itself. In this mode the loop does not add one of its
  // own, as it may in Kestrun mode.
  EXPECT_EQ(requests_with("config/", kFirstLoginToken), 1u);
  // The loop looks at the state before each wait, and a heartbeat it sends
  // is answered before its next wait begins: three more waits hold a whole
  // turn that saw the log-in and sent nothing.
  const auto waits = pace.waits().size();
  ASSERT_TRUE(kb_test::eventually([&] { return pace.waits().size() >= waits + 3; }));
  EXPECT_TRUE(fake_.requests_to("heartbeat/").empty());
  EXPECT_NE(state_file().find("\"mode\": \"standalone\""), std::string::npos);
}

// The token cannot be stored (the keychain refuses writes and the secrets file
// cannot be replaced) while deletions still work: the old identity stays
// whole, its source password included.
TEST_F(IdentityTest, ATokenThatCannotBeStoredKeepsTheOldIdentityAndItsSourcePassword) {
  use_old_identity();
  kb_test::EnvOverride keyring_only("KESTRUN_BROADCASTER_SECRETS", "keyring-only");
  // Points the session bus at a socket that does not exist, so the desktop's real keychain is out
  // of reach. Both overrides have to be in place before the core opens its secret store.
  kb_test::EnvOverride no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string());
  start();
  // A heartbeat with the old token proves that the core has loaded the old identity before its
  // store is exchanged.
  ASSERT_TRUE(kb_test::eventually([&] { return requests_with("heartbeat/", kOldToken) >= 1; }));

  auto keyring = std::make_shared<kb_test::FakeKeyring>();
  {
    // The store is swapped under its lock, and the block gives the lock back before the log-in
    // needs the store.
    auto store = core().secrets.lock();
    *store = secrets::SecretStore::open_with(dir_.path(), keyring);
    // Both secrets go straight into the fake keychain under the names the store would use, so the
    // old identity is complete there.
    keyring->put(store->account(secrets::kDeviceToken), kOldToken);
    keyring->put(store->account(secrets::kSourcePassword), kSourcePassword);
  }
  const std::string file_before = state_file();
  // Only writing fails from here on. Reads and deletions still work, so an attempt that cleared
  // the old secrets first would really lose them.
  keyring->on_set = kb_test::FakeKeyring::Behaviour::Fails;
  // Kept outside the block so that the result outlives the blocked rename, and the checks below
  // run on a working file system.
  std::optional<kb::core::CoreResult<LoginOutcome>> attempt;
  {
    kb_test::FsFault blocked(kb_test::FsFault::Rename, EACCES);
    attempt = login("ann", kAnnPassword);
  }
  const auto& r = *attempt;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Storage) << r.error().debug();
  ASSERT_TRUE(r.error().detail());
  // The error has to name the step that failed last, the secrets file, and not just the keychain.
  EXPECT_NE(r.error().detail()->find("writing secrets file"), std::string::npos) << *r.error().detail();

  // Memory, "state.json" and the keychain still hold the old identity.
  const auto s = snap();
  EXPECT_TRUE(s.logged_in);
  EXPECT_EQ(s.device_id, std::optional<std::string>("dev-old"));
  EXPECT_EQ(core().state.lock()->device_token, std::optional<std::string>(kOldToken));
  EXPECT_EQ(state_file(), file_before);
  // A new store over the same directory and keychain finds what a restarted core would find.
  auto restarted = secrets::SecretStore::open_with(dir_.path(), keyring);
  EXPECT_EQ(keyring->entry(restarted.account(secrets::kSourcePassword)), std::string(kSourcePassword));
  EXPECT_EQ(restarted.get(secrets::kSourcePassword), std::string(kSourcePassword));
  EXPECT_EQ(restarted.get(secrets::kDeviceToken), std::string(kOldToken));
}

// ---- replies of an identity that is gone ----

TEST_F(IdentityTest, AHeartbeatReplyOfTheOldIdentityIsDroppedAfterANewLogIn) {
  use_old_identity();
  // The old device is wanted on air: a reply that slipped through would put it there.
  fake_.set_desired("dev-old", backend::Desired{kb::api::Role::OnAir, 0.0f, std::nullopt});
  // Held before the start, so that the very first heartbeat of the old identity is caught.
  fake_.hold("heartbeat/");
  kb_test::CapturedLog log;
  start();
  // Only when the request has arrived is it certain that it left under the old token; a log-in
  // before that could change whose heartbeat it is.
  ASSERT_TRUE(kb_test::eventually([&] { return fake_.held("heartbeat/") == 1; }));
  auto r = login("ann", kAnnPassword);
  ASSERT_TRUE(r) << describe(r);
  fake_.release("heartbeat/");
  // The heartbeat is released after the log-in is complete, so its reply meets a different
  // identity than the one that asked.
  ASSERT_TRUE(kb_test::eventually([&] { return log.contains("heartbeat reply of a previous login dropped", "info"); }));
  ASSERT_TRUE(kb_test::eventually([&] { return requests_with("heartbeat/", kFirstLoginToken) >= 1; }));
  const auto s = snap();
  EXPECT_EQ(s.role, kb::api::Role::Standby);
  // A revision of 0 shows that no wish was taken over at all, not even one that happened to leave
  // the role unchanged.
  EXPECT_EQ(s.desired_rev, 0u);
  EXPECT_EQ(s.device_id, std::optional<std::string>("dev-login-1"));
  EXPECT_EQ(state_file().find("\"role\": \"on_air\""), std::string::npos);
}

TEST_F(IdentityTest, AConfigurationReplyOfTheOldIdentityIsDroppedAfterANewLogIn) {
  use_old_identity();
  fake_.set_radio(kb_test::FakeRadio{radio_config(), 1.0});
  kb_test::CapturedLog log;
  start();
  // The client's first exchanges are through before anything is held back.
  ASSERT_TRUE(kb_test::eventually([&] { return requests_with("heartbeat/", kOldToken) >= 1; }));
  fake_.hold("config/");
  // The next heartbeat names v2: the old identity fetches it, and waits.
  fake_.update_config([](backend::DeviceConfig& c) { c.source.username = "before-login"; });
  ASSERT_TRUE(kb_test::eventually([&] { return fake_.held("config/") == 1; }));
  // The new identity's fetch gets v3.
  fake_.update_config([](backend::DeviceConfig& c) { c.source.username = "after-login"; });
  // Not waited for yet: the log-in fetches its configuration before it ends, and that fetch is
  // held back too. Waiting here would never return.
  auto call = broadcaster_->login("ann", kAnnPassword, std::nullopt);
  // Both fetches are now under way, one for each identity, and are released together. The outcome
  // must not depend on which reply comes in first.
  ASSERT_TRUE(kb_test::eventually([&] { return fake_.held("config/") == 2; }));
  fake_.release("config/");
  auto r = call.wait();
  ASSERT_TRUE(r) << describe(r);
  ASSERT_TRUE(kb_test::eventually([&] { return log.contains("config reply of a previous login dropped", "info"); }));
  EXPECT_EQ(snap().config_version, std::optional<std::string>("v3"));
  // The old reply must not be applied even for a moment, which the final version v3 alone would
  // not show.
  EXPECT_FALSE(log.contains("config received version=v2"));
  EXPECT_EQ(state_file().find("before-login"), std::string::npos);
  EXPECT_NE(state_file().find("after-login"), std::string::npos);
}

// ---- log-out ----

TEST_F(IdentityTest, ALogOutWithTheBackendAwayCompletesHereAndSaysSo) {
  use_old_identity();
  start();
  // The configuration has to be in before the log-out, or its removal would prove nothing.
  ASSERT_TRUE(kb_test::eventually([&] { return snap().config_version.has_value(); }));
  // The user's own settings, set the usual way.
  broadcaster_->set_manual_title(std::string("Morning show"));
  kb::api::ServerProfile profile;
  profile.name = "backup server";
  profile.host = "127.0.0.1";
  profile.port = 9;
  profile.mount = "/backup.mp3";
  // The id that comes back is needed below: the profile's password is stored under a key made from
  // a prefix and this id.
  auto saved_profile = broadcaster_->save_profile(profile, std::string("pw-backup-77"));
  ASSERT_TRUE(saved_profile) << saved_profile.error().debug();
  ASSERT_TRUE(broadcaster_->set_loudness(true, -16.0f));
  ASSERT_TRUE(broadcaster_->set_gain_db(2.5f).wait());  // posted, applied from the reply
  ASSERT_TRUE(kb_test::eventually([&] { return snap().gain_db == 2.5f; }));
  {
    auto st = core().state.lock();
    // Set directly in memory, as no request is needed for it, and then saved. The log-out has to
    // remove it from the file as well.
    st->persisted.channel_pending = "jazz";
  }
  ASSERT_TRUE(core().persist());
  const auto before = snap();

  kb_test::CapturedLog log;
  fake_.go_down();
  // The call succeeds although the backend is away, since the device has to forget its identity in
  // any case. What could not be done is told through last_error.
  ASSERT_TRUE(broadcaster_->logout().wait());
  const CoreError notice =
      CoreError::backend_unreachable("logged out locally; Kestrun was unreachable to revoke the token");
  auto s = snap();
  EXPECT_FALSE(s.logged_in);
  EXPECT_EQ(s.last_error, std::optional<CoreError>(notice));
  // The token has to be gone from both places, from memory and from the secret store, or a restart
  // would bring it back.
  EXPECT_FALSE(core().state.lock()->device_token);
  EXPECT_FALSE(stored(secrets::kDeviceToken));
  EXPECT_FALSE(stored(secrets::kSourcePassword));
  EXPECT_TRUE(log.contains("logged out", "info"));
  // An unreachable backend is already told to the user by the notice, so no warning about the
  // log-out goes to the log.
  EXPECT_FALSE(log.contains("logout:"));

  // Kept: gain, input, loudness, titles, mode. Forgotten: the identity.
  EXPECT_EQ(s.gain_db, 2.5f);
  EXPECT_EQ(s.loudness, before.loudness);
  EXPECT_EQ(s.title.manual, std::optional<std::string>("Morning show"));
  EXPECT_EQ(s.mode, kb::api::Mode::Kestrun);
  ASSERT_EQ(s.profiles.size(), 1u);
  EXPECT_EQ(s.profiles[0].name, "backup server");
  EXPECT_EQ(stored(std::string(secrets::kProfilePasswordPrefix) + saved_profile->id), std::string("pw-backup-77"));
  // The file is parsed again to see what a restart would load, which the snapshot cannot show.
  const auto saved = kb::persist::PersistedState::from_bytes(state_file());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->input_device, std::optional<std::string>("kestrun:tone"));
  EXPECT_EQ(saved->manual_title, std::optional<std::string>("Morning show"));
  EXPECT_TRUE(saved->loudness.enabled);
  EXPECT_EQ(saved->gain_db, 2.5f);
  EXPECT_FALSE(saved->device_id);
  EXPECT_FALSE(saved->radio);
  EXPECT_FALSE(saved->config);
  EXPECT_FALSE(saved->channel_pending);
  EXPECT_FALSE(saved->backend_url);

  // A second log-out has no token to send and leaves the notice.
  fake_.come_back();
  ASSERT_TRUE(broadcaster_->logout().wait());
  // The fake is back and would have recorded a request, so this also shows that the second log-out
  // had nothing to revoke.
  EXPECT_TRUE(fake_.requests_to("logout/").empty());
  EXPECT_EQ(snap().last_error, std::optional<CoreError>(notice));
  EXPECT_EQ(log.all_text().find(kOldToken), std::string::npos);
}

TEST_F(IdentityTest, ALogOutRefusedByTheBackendStillCompletes) {
  struct Case {
    const char* name;
    kb_test::ScriptedReply reply;
    bool warns;
  };
  const Case cases[] = {
      {"500", kb_test::ScriptedReply{500, R"({"code":"boom","detail":"down for a moment"})"}, true},
      {"401", kb_test::ScriptedReply{401, R"({"code":"invalid_token"})"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set up anew for each row, because the log-out of the row before has removed the token and
    // the device id.
    use_old_identity();
    kb_test::CapturedLog log;
    start();
    fake_.fail_next("logout/", c.reply);
    ASSERT_TRUE(broadcaster_->logout().wait());
    ASSERT_FALSE(fake_.requests_to("logout/").empty());
    EXPECT_EQ(fake_.requests_to("logout/").back().header("authorization"), std::string("Bearer ") + kOldToken);
    EXPECT_FALSE(snap().logged_in);
    // The backend did answer, so unlike in the unreachable case no notice is left for the user.
    EXPECT_FALSE(snap().last_error);
    EXPECT_FALSE(stored(secrets::kDeviceToken));
    EXPECT_EQ(log.contains("logout: HTTP 500 boom: down for a moment", "warning"), c.warns);
    broadcaster_->shutdown();
    broadcaster_.reset();
    // The next row writes the state file and starts another core, so the threads of this one have
    // to be finished first.
    ASSERT_TRUE(kb_test::eventually([] { return count_threads_named("kestrun-core") == 0; }, kCoreThreadsEnd));
  }
}

TEST_F(IdentityTest, OnAirRefusesLogInLogOutAndChannelChangeWithoutARequest) {
  auto s = quiet_state();
  s.mode = kb::api::Mode::Standalone;
  // Being on air is part of the saved state, so the core starts that way. The refusals follow from
  // this state and not from a server having been reached.
  s.standalone.on_air = true;
  kb::api::ServerProfile p;
  p.id = "p1";
  p.name = "nowhere";
  p.host = "127.0.0.1";
  p.port = 9;
  p.mount = "/x.mp3";
  s.profiles = {p};
  // The device is logged in although it plays to its own servers, so there would be an identity to
  // replace or to log out.
  s.device_id = "dev-old";
  s.backend_url = fake_.url();
  write_state(s);
  store_secret(secrets::kDeviceToken, kOldToken);
  start();
  auto r = login("ann", kAnnPassword);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::on_air());
  auto out = broadcaster_->logout().wait();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), CoreError::on_air());
  auto change = broadcaster_->set_channel("jazz").wait();
  ASSERT_FALSE(change);
  // The channel change is refused because of the mode and not for being on air, since channels
  // exist only with a Kestrun radio.
  EXPECT_EQ(change.error(), CoreError::invalid_input("channels belong to a Kestrun radio, not to your own servers"));
  // No request of any kind, heartbeats included, as stand-alone mode does not send those either.
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_TRUE(snap().logged_in);
  EXPECT_EQ(stored(secrets::kDeviceToken), std::string(kOldToken));
}

// ---- channel change ----

class ChannelTest : public IdentityTest {
protected:
  // The base constructor has already set up the fake radio, so the old device can be added to it
  // here, before any test starts the core.
  ChannelTest() { use_old_identity(); }

  // Started, configured and through its first heartbeat.
  void start_settled() {
    // After the first heartbeat the loop has finished its opening round, so the fetches and
    // wake-ups counted later belong to the test. A failed assertion leaves only this helper, not
    // the test that calls it.
    start();
    ASSERT_TRUE(kb_test::eventually([&] { return requests_with("heartbeat/", kOldToken) >= 1; }));
    ASSERT_EQ(snap().config_version, std::optional<std::string>("v1"));
  }

  // Reads the slug from the core's memory; tests that care about the saved one look into the state
  // file as well.
  std::optional<std::string> pending() { return core().state.lock()->persisted.channel_pending; }
};

TEST_F(ChannelTest, TheSlugGoesTrimmedAndTheNewChannelsConfigurationFollows) {
  kb_test::CapturedLog log;
  start_settled();
  ASSERT_TRUE(broadcaster_->set_channel("  jazz \n").wait());
  const auto sent = fake_.requests_to("channel/");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"channel":"jazz"})");
  EXPECT_EQ(sent[0].header("authorization"), std::string("Bearer ") + kOldToken);
  EXPECT_TRUE(log.contains("channel change accepted channel=jazz config=v2", "info"));
  // The reply to the change only names the new version v2. The configuration itself follows, so
  // the channel has to be waited for.
  ASSERT_TRUE(kb_test::eventually([&] { return snap().channel == kb::api::ChannelRef{"jazz", "Jazz"}; }));
  EXPECT_FALSE(snap().channel_pending);
  EXPECT_EQ(snap().config_version, std::optional<std::string>("v2"));
}

TEST_F(ChannelTest, RefusalsSendNothing) {
  auto c = radio_config();
  // A stream and a target give the device something to go on air with, so that the request is
  // really sent and can be held.
  c.streams = {backend::StreamWire{1, "main", "/main.mp3", 128, "mp3", true}};
  c.targets = {kb::api::TargetInfo{"nowhere", "127.0.0.1", 9, false}};
  fake_.set_radio(kb_test::FakeRadio{c, std::nullopt});
  start_settled();
  // A go-on-air request still on its way (to be refused, so that the device
  // stays on standby), then another channel change.
  fake_.fail_next("go-on-air/", kb_test::ScriptedReply{409, R"({"code":"transition_in_progress"})"});
  fake_.hold("go-on-air/");
  auto on_air = broadcaster_->go_on_air();
  ASSERT_TRUE(kb_test::eventually([&] { return fake_.held("go-on-air/") == 1; }));
  // Refused although the device is still on standby: a request to go on air that is under way
  // already counts as being on air.
  auto r = broadcaster_->set_channel("jazz").wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::channel_change_on_air());
  fake_.release("go-on-air/");
  auto refused = on_air.wait();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CoreError::transition_in_progress());

  fake_.hold("channel/");
  auto first = broadcaster_->set_channel("jazz");
  ASSERT_TRUE(kb_test::eventually([&] { return fake_.held("channel/") == 1; }));
  // The slug is noted as pending while the request is still open, not only once the backend has
  // agreed.
  EXPECT_EQ(pending(), std::optional<std::string>("jazz"));
  r = broadcaster_->set_channel("main").wait();
  ASSERT_FALSE(r);
  // A second change meets the same refusal as one on air, so two changes cannot overtake each
  // other.
  EXPECT_EQ(r.error(), CoreError::channel_change_on_air());
  r = broadcaster_->set_channel(" \t").wait();
  ASSERT_FALSE(r);
  // Unusable input is named as such even while another change is open, so the check of the slug
  // comes before the check for a running change.
  EXPECT_EQ(r.error(), CoreError::invalid_input("a channel is required"));
  r = broadcaster_->set_channel(std::string(1001, 's')).wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::invalid_input("the channel is too long (at most 1000 characters)"));
  fake_.release("channel/");
  ASSERT_TRUE(first.wait());
  // One request in all, the first; the refused ones never left the device.
  EXPECT_EQ(fake_.requests_to("channel/").size(), 1u);

  // Logged out: nothing to change.
  ASSERT_TRUE(broadcaster_->logout().wait());
  r = broadcaster_->set_channel("jazz").wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::not_logged_in());
  EXPECT_EQ(fake_.requests_to("channel/").size(), 1u);
}

// A 503 leaves the change open: the slug stays pending and the heartbeat
// fetches the configuration at once. A 404 that follows restores the slug
// pending before it and wakes nothing.
TEST_F(ChannelTest, AnOpenOutcomeKeepsTheSlugPendingAndARefusalRestoresThePreviousOne) {
  kb::core::HeartbeatPaceForTesting pace;
  start_settled();
  // Keeps the configuration from arriving, since it would settle the pending slug before the test
  // can look at it.
  fake_.hold("config/");
  fake_.fail_next("channel/", kb_test::ScriptedReply{503, R"({"code":"busy"})"});
  const auto configs = fake_.requests_to("config/").size();
  // Counted just before the change, so that the checks below measure only what the change itself
  // sets off.
  const auto wakes = pace.wakes();
  auto r = broadcaster_->set_channel("jazz").wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Backend);
  EXPECT_EQ(pending(), std::optional<std::string>("jazz"));
  EXPECT_TRUE(core().state.lock()->config_needed);
  // The fake counts a request when it arrives, so this is reached although the reply is still
  // held.
  ASSERT_TRUE(kb_test::eventually([&] { return fake_.requests_to("config/").size() == configs + 1; }));
  EXPECT_EQ(pace.wakes(), wakes + 1);
  EXPECT_NE(state_file().find("\"channel_pending\": \"jazz\""), std::string::npos);

  // No reply is scripted this time: the fake knows no such channel and refuses by itself.
  r = broadcaster_->set_channel("nowhere").wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::channel_not_found());
  // The refused slug must not simply be cleared. The outcome of the first change is still open, so
  // "jazz" has to be waited for again.
  EXPECT_EQ(pending(), std::optional<std::string>("jazz"));
  EXPECT_NE(state_file().find("\"channel_pending\": \"jazz\""), std::string::npos);
  EXPECT_EQ(pace.wakes(), wakes + 1);
  // Let go at the end, so that the core is not shut down with a fetch still hanging.
  fake_.release("config/");
}

TEST_F(ChannelTest, ARefusalWithNothingPendingBeforeLeavesNothingPending) {
  kb::core::HeartbeatPaceForTesting pace;
  start_settled();
  const auto wakes = pace.wakes();
  const auto configs = fake_.requests_to("config/").size();
  auto r = broadcaster_->set_channel("nowhere").wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::channel_not_found());
  EXPECT_FALSE(pending());
  // A clear refusal settles the matter, unlike the 503 above, so there is no reason to fetch the
  // configuration.
  EXPECT_FALSE(core().state.lock()->config_needed);
  // Nothing may happen in this time: a wake-up would reach the sleeping loop
  // by then. That a refusal after an open outcome does wake it is shown above.
  std::this_thread::sleep_for(300ms);  // nothing may happen (see above)
  EXPECT_EQ(pace.wakes(), wakes);
  EXPECT_EQ(fake_.requests_to("config/").size(), configs);
  // The file is checked as well, because the slug was pending for as long as the request was open
  // and may have been saved meanwhile.
  EXPECT_EQ(state_file().find("channel_pending\": \"nowhere"), std::string::npos);
}

TEST_F(ChannelTest, AChannelReplyAfterALogOutIsDropped) {
  kb_test::CapturedLog log;
  start_settled();
  fake_.hold("channel/");
  auto change = broadcaster_->set_channel("jazz");
  ASSERT_TRUE(kb_test::eventually([&] { return fake_.held("channel/") == 1; }));
  // The log-out goes through while the change is still open, so the reply arrives when its
  // identity no longer exists.
  ASSERT_TRUE(broadcaster_->logout().wait());
  fake_.release("channel/");
  // The caller still gets a success, as the backend did accept the change; only its effect on this
  // device is dropped.
  ASSERT_TRUE(change.wait());
  EXPECT_TRUE(log.contains("channel reply of a previous login dropped", "info"));
  EXPECT_FALSE(log.contains("channel change accepted"));
  EXPECT_FALSE(pending());
  EXPECT_FALSE(snap().logged_in);
  // The slug must not return to the file with the late reply. The list of channels, which also
  // names "jazz", left with the configuration.
  EXPECT_EQ(state_file().find("jazz"), std::string::npos);
}

}  // namespace
}  // namespace kb_core_test
