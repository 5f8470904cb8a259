/*
 * Drives the token store through its default, keyring-only and file modes, mostly with a fake
 * keychain and at the end against a secret service. By default a token goes to the file first and
 * then to the keychain; keyring-only uses the file as a fallback, and file mode leaves the
 * keychain alone. When the keychain does not carry out a deletion, the file gets a tombstone,
 * which lookups read before asking the keychain. Tests inspect the file, the keychain entry and
 * the log separately, and the fixture checks at the end that neither sample token was logged.
 */
#include "secrets/token_store.hpp"

#include "json/json.hpp"
#include "secrets/keyring.hpp"
#include "support/dbus_session.hpp"
#include "support/fake_keyring.hpp"
#include "support/test_support.hpp"
#include "util/json_file.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace json = kestrun_broadcaster_core::json;
namespace util = kestrun_broadcaster_core::util;
using kestrun_broadcaster_cloud::secrets::kMaxSecretsFileBytes;
using kestrun_broadcaster_cloud::secrets::TokenLookup;
using kestrun_broadcaster_cloud::secrets::TokenStore;
using Behaviour = kb_test::FakeKeyring::Behaviour;
using FileMap = std::map<std::string, std::string>;

namespace {

// The settings the store tells apart. Default also covers an unset variable and any word that is
// not an exact match for the other two.
enum class Mode { Default, KeyringOnly, File };

// Names the mode in failure messages. Without a default label, a compiler can warn when a new mode
// is not handled here.
const char* mode_name(Mode m) {
  switch (m) {
    case Mode::Default: return "default";
    case Mode::KeyringOnly: return "keyring-only";
    case Mode::File: return "file";
  }
  return "?";
}

const char* behaviour_name(Behaviour b) {
  switch (b) {
    case Behaviour::Works: return "works";
    case Behaviour::Fails: return "fails";
    case Behaviour::SaysMissing: return "says missing";
    case Behaviour::Hangs: return "hangs";
  }
  return "?";
}

// Turns a lookup into one comparable string. The reason is dropped, so a test that cares about it
// has to read the field itself.
std::string describe(const TokenLookup& l) {
  switch (l.kind) {
    case TokenLookup::Kind::Found: return "found " + l.token;
    case TokenLookup::Kind::Missing: return "missing";
    case TokenLookup::Kind::NoAnswer: return "no answer";
  }
  return "?";
}

// Two different tokens, so a test can tell a new copy from an old one. The log check in TearDown
// searches for these two texts, so other token values are not covered by it.
constexpr const char* kToken = "cloud-tok-9f2c7e-secret";
constexpr const char* kOtherToken = "cloud-tok-older-b41d";

// Gives a test its own directory, fake keychain and log capture, and repeats the check for leaked
// tokens after each one.
class TokenStoreTest : public ::testing::Test {
protected:
  void TearDown() override {
    // Releases the current fake only. That is enough because the tests that swap in new fakes do
    // not use the hanging behaviour.
    keychain->release_hangs();
    const std::string text = log.all_text();
    EXPECT_EQ(text.find(kToken), std::string::npos) << text;
    EXPECT_EQ(text.find(kOtherToken), std::string::npos) << text;
  }

  // Opens the store as the link would, with the variable set for `mode` and
  // the file-only flag that `CloudConfig` derives from it.
  TokenStore open(Mode mode) {
    std::optional<std::string> value;
    if (mode == Mode::KeyringOnly) value = "keyring-only";
    if (mode == Mode::File) value = "file";
    // The override ends when this function returns, so the tests rely on the store taking its mode
    // while it opens and not at a later call.
    kb_test::EnvOverride env("KESTRUN_BROADCASTER_SECRETS", value);
    return TokenStore::open_with(dir.path(), mode == Mode::File, keychain);
  }

  std::filesystem::path file_path() const { return dir.path() / "cloud-secrets.json"; }
  // An empty result is what the tables use for "no file". The size limit is the one from the
  // store's own header.
  std::optional<FileMap> file() const { return util::read_json<FileMap>(file_path(), kMaxSecretsFileBytes); }
  // No map means no file: a file left by an earlier table row is removed, and removing one that is
  // not there is no error.
  void put_file(const std::optional<FileMap>& map) {
    if (map) kb_test::write_file(file_path(), json::to_text(*map));
    else std::filesystem::remove(file_path());
  }
  std::string account() const { return open_account(dir.path()); }
  // The account depends on the directory, so a throwaway fake and a fixed flag are enough to ask
  // for it.
  static std::string open_account(const std::filesystem::path& p) {
    return TokenStore::open_with(p, false, std::make_shared<kb_test::FakeKeyring>()).account();
  }

  kb_test::TempDir dir;
  // Shared, so a test can still change the fake's behaviour and read its entries after handing it
  // to a store.
  std::shared_ptr<kb_test::FakeKeyring> keychain = std::make_shared<kb_test::FakeKeyring>();
  kb_test::CapturedLog log;
};

}  // namespace

// ---- where the token lives -----------------------------------------------------

TEST_F(TokenStoreTest, TheAccountNamesTheDataDirectory) {
  // Hashed as written when the directory does not exist (here or anywhere).
  EXPECT_EQ(open_account("/var/lib/radio"), "cloud-token/f397fe14");
  // Links are resolved before hashing: a directory reached by its own path or through a link must
  // lead to the same keychain entry, or the token would seem lost after starting with the other
  // path. "other" does not exist and still gets an account of its own.
  const auto real = dir.path() / "data";
  std::filesystem::create_directories(real);
  std::filesystem::create_symlink(real, dir.path() / "link");
  EXPECT_EQ(open_account(dir.path() / "link"), open_account(real));
  EXPECT_NE(open_account(real), open_account(dir.path() / "other"));
  // The file stays where the directory was named, links and all.
  EXPECT_EQ(TokenStore::open_with(dir.path() / "link", false, keychain).path(),
            dir.path() / "link" / "cloud-secrets.json");
}

TEST_F(TokenStoreTest, TheVariableChoosesTheModeByExactBytes) {
  struct Case {
    std::optional<std::string> value;
    bool file_only;  // as CloudConfig derives it from the same value
    bool use_keychain;
    bool file_copy;
  };
  // Only the exact "file" turns the keychain off, and only the exact "keyring-only" turns the file
  // copy off. The near misses, with other case, added spaces or a stray byte, keep both.
  const Case cases[] = {
      {std::nullopt, false, true, true},       {std::string("file"), true, false, true},
      {std::string("keyring-only"), false, true, false}, {std::string("Keyring-Only"), false, true, true},
      {std::string(" keyring-only"), false, true, true}, {std::string("keyring-only "), false, true, true},
      {std::string("FILE"), false, true, true}, {std::string(""), false, true, true},
      {std::string("keyring-only\xff"), false, true, true},
  };
  for (const auto& c : cases) {
    // Must be in place before the store opens: the flag passed in tells file mode from the rest,
    // while "keyring-only" can be learnt only from the variable.
    kb_test::EnvOverride env("KESTRUN_BROADCASTER_SECRETS", c.value);
    const TokenStore store = TokenStore::open_with(dir.path(), c.file_only, keychain);
    EXPECT_EQ(store.use_keychain(), c.use_keychain) << c.value.value_or("(unset)");
    EXPECT_EQ(store.file_copy(), c.file_copy) << c.value.value_or("(unset)");
  }
  // Opening touches nothing.
  EXPECT_EQ(keychain->calls(), 0);
  // Together with the zero call count, this shows that choosing a mode neither asks the keychain
  // nor creates a file.
  EXPECT_FALSE(std::filesystem::exists(file_path()));
}

// ---- storing ---------------------------------------------------------------------

TEST_F(TokenStoreTest, StoringFollowsTheMode) {
  struct Case {
    Mode mode;
    Behaviour on_set;
    bool file_holds_token;
    bool keychain_holds_token;
    const char* warning;  // the WARN line's text, or none
  };
  // A failing keychain does not lose the token in either mode that uses it. By default the file
  // already holds it; in keyring-only mode the file takes it as a fallback, with a warning that
  // says where it went.
  const Case cases[] = {
      {Mode::Default, Behaviour::Works, true, true, nullptr},
      {Mode::Default, Behaviour::Fails, true, false,
       "cloud link token: keychain not updated (locked?); the 0600 file holds it"},
      {Mode::KeyringOnly, Behaviour::Works, false, true, nullptr},
      {Mode::KeyringOnly, Behaviour::Fails, true, false, "cloud link token: no keychain answered; stored in "},
      {Mode::File, Behaviour::Works, true, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(mode_name(c.mode)) + ", keychain " + behaviour_name(c.on_set));
    // A new fake for the row starts with no entries and no counted calls. It has to be set up
    // before open(), which hands it to the store.
    keychain = std::make_shared<kb_test::FakeKeyring>();
    keychain->on_set = c.on_set;
    // An old copy and a tombstone go; other members stay.
    put_file(FileMap{{"cloud-token", kOtherToken}, {"deleted/cloud-token", ""}, {"other", "kept"}});
    // A capture of its own for the row, so warnings from earlier rows do not count towards the
    // single one expected.
    kb_test::CapturedLog lines;
    const TokenStore store = open(c.mode);

    // Storing succeeds even where the keychain fails, because the file then holds the token.
    ASSERT_TRUE(store.set(kToken));

    // The old token and the tombstone go in all modes. If keyring-only left the old token in the
    // file, lookups, which read the file first, would return it instead of the new one.
    FileMap expected{{"other", "kept"}};
    if (c.file_holds_token) expected["cloud-token"] = kToken;
    EXPECT_EQ(file(), expected);
    EXPECT_EQ(keychain->entry(store.account()), c.keychain_holds_token ? std::optional<std::string>(kToken)
                                                                       : std::nullopt);
    // Counts calls of any kind, so even a harmless query to the keychain would fail file mode.
    if (c.mode == Mode::File) {
      EXPECT_EQ(keychain->calls(), 0);
    }
    const auto warnings = lines.lines();
    if (c.warning) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].level, "warning");
      EXPECT_EQ(warnings[0].target, "kestrun_broadcaster_cloud::secrets");
      // A search backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(warnings[0].message.rfind(c.warning, 0), 0u) << warnings[0].message;
      if (c.mode == Mode::KeyringOnly) {
        // The path differs from run to run, so the table holds just the beginning and the full
        // text is put together here.
        EXPECT_EQ(warnings[0].message, "cloud link token: no keychain answered; stored in " + file_path().string() +
                                           " (readable only by this user)");
      }
    } else {
      // The streamed message is evaluated only when the expectation fails, and then there is a
      // first warning to show.
      EXPECT_TRUE(warnings.empty()) << warnings[0].message;
    }
  }
}

TEST_F(TokenStoreTest, AStoredFileIsPrivateAndAJsonListIsReplaced) {
  // Valid JSON, but a list has no members to keep, so the store starts again from an empty object.
  kb_test::write_file(file_path(), R"(["cloud-token", "x"])");
  const TokenStore store = open(Mode::Default);
  ASSERT_TRUE(store.set(kToken));
  EXPECT_EQ(file(), (FileMap{{"cloud-token", kToken}}));
  // The mask keeps the nine read, write and execute bits. What remains must be 0600, so group and
  // others get nothing.
  EXPECT_EQ(std::filesystem::status(file_path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(TokenStoreTest, AFileThatCannotBeWrittenFailsTheStore) {
  // A data directory that is a plain file: nothing can be written under it,
  // whoever runs the test.
  kb_test::write_file(dir.path() / "plain", "x");
  const auto data_dir = dir.path() / "plain";
  const std::string expected_start = "writing " + (data_dir / "cloud-secrets.json").string() + ": ";
  // Keyring-only is left out because it asks the keychain first; it has its own steps below.
  for (const Mode mode : {Mode::Default, Mode::File}) {
    kb_test::EnvOverride env("KESTRUN_BROADCASTER_SECRETS", mode == Mode::File ? std::optional<std::string>("file")
                                                                                : std::nullopt);
    const TokenStore store = TokenStore::open_with(data_dir, mode == Mode::File, keychain);
    auto r = store.set(kToken);
    ASSERT_FALSE(r) << mode_name(mode);
    EXPECT_EQ(r.error().rfind(expected_start, 0), 0u) << r.error();
    // Some reason must follow the prefix; its wording comes from the system and is not pinned.
    EXPECT_GT(r.error().size(), expected_start.size());
  }
  // The file comes first: without it the keychain is not asked.
  EXPECT_EQ(keychain->sets, 0);

  // "keyring-only" writes the file only when the keychain does not take the token.
  keychain->on_set = Behaviour::Fails;
  kb_test::EnvOverride env("KESTRUN_BROADCASTER_SECRETS", "keyring-only");
  const TokenStore keyring_only = TokenStore::open_with(data_dir, false, keychain);
  // The keychain refuses and the fallback file cannot be written, so no place holds the token and
  // the caller has to be told.
  auto r = keyring_only.set(kToken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind(expected_start, 0), 0u) << r.error();

  // A deletion that cannot leave its tombstone says so.
  keychain->on_remove = Behaviour::Fails;
  kb_test::CapturedLog lines;
  // The failure is looked for in the log, as the caller gets no error from a deletion here.
  keyring_only.remove();
  EXPECT_TRUE(lines.contains("cloud link token: updating " + (data_dir / "cloud-secrets.json").string() + " failed: ",
                             "warning"));
}

TEST_F(TokenStoreTest, ATokenTheFileCouldNotHoldIsNotStoredAndTheFileStays) {
  // What the reader would refuse is never written: no token reaches this
  // size, as the link refuses any over 8 KiB.
  const std::string huge(kMaxSecretsFileBytes, 't');
  // The system's own message is used because its wording differs between platforms.
  const std::string expected = "writing " + file_path().string() + ": " +
                               std::make_error_code(std::errc::file_too_large).message();
  for (const Mode mode : {Mode::Default, Mode::File}) {
    SCOPED_TRACE(mode_name(mode));
    put_file(FileMap{{"cloud-token", kOtherToken}});
    const std::string before = kb_test::read_file(file_path());
    // The fixture's log runs through both modes, so the growth is checked and not the total.
    const auto errors_before = log.lines().size();
    const TokenStore store = open(mode);
    auto r = store.set(huge);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), expected);
    // Compares the raw bytes, so even a rewrite with equal content would have to produce the same
    // text.
    EXPECT_EQ(kb_test::read_file(file_path()), before);
    EXPECT_EQ(store.lookup(), (TokenLookup{TokenLookup::Kind::Found, kOtherToken, {}}));
    const auto lines = log.lines();
    // The output is cut to 2000 characters, since a log that wrongly held the token would print
    // megabytes.
    ASSERT_EQ(lines.size(), errors_before + 1) << log.all_text().substr(0, 2000);
    EXPECT_EQ(lines.back().level, "error");
    EXPECT_EQ(lines.back().message, "cloud link token file not written: over the 4194304 bytes its reader accepts; "
                                    "the file on disk is kept path=" +
                                        file_path().string());
  }
  // The file comes first: without it the keychain is not asked.
  EXPECT_EQ(keychain->sets, 0);
}

TEST_F(TokenStoreTest, AFileOverTheReadLimitIsNotRead) {
  // Valid, and holding a token, but too large to be read.
  const std::string big = R"({"cloud-token": ")" + std::string(kToken) + R"(", "pad": ")" +
                          std::string(kMaxSecretsFileBytes, 'p') + R"("})";
  kb_test::write_file(file_path(), big);
  // File mode keeps the keychain out of it, so an unread file gives "missing" and not some other
  // answer.
  const TokenStore store = open(Mode::File);
  EXPECT_EQ(store.lookup(), (TokenLookup{TokenLookup::Kind::Missing, {}, {}}));
  // A new token replaces it.
  ASSERT_TRUE(store.set(kOtherToken));
  // The padding member is gone too: a file that is not read has no members to carry over.
  EXPECT_EQ(file(), (FileMap{{"cloud-token", kOtherToken}}));
}

// ---- looking up ------------------------------------------------------------------

TEST_F(TokenStoreTest, LookupsReadTheFileFirst) {
  struct Case {
    Mode mode;
    std::optional<std::string> file_text;  // none: no file
    Behaviour on_get;
    std::string expected;
    bool keychain_asked;
  };
  // Holds a different token from the keychain's "from-keychain", so the result shows which place
  // answered.
  const std::string with_token = R"({"cloud-token":"from-file","other":"x"})";
  const std::string tombstone = R"({"deleted/cloud-token":""})";
  // A tombstone ends the search, but a file that merely lacks a usable token, such as a list or a
  // number in its place, lets it go on to the keychain. "missing" means the place asked says there
  // is none; "no answer" means the keychain could not tell.
  const Case cases[] = {
      {Mode::Default, with_token, Behaviour::Works, "found from-file", false},
      {Mode::Default, tombstone, Behaviour::Works, "missing", false},
      {Mode::Default, std::nullopt, Behaviour::Works, "found from-keychain", true},
      {Mode::Default, std::nullopt, Behaviour::SaysMissing, "missing", true},
      {Mode::Default, std::nullopt, Behaviour::Fails, "no answer", true},
      {Mode::Default, std::string(R"(["from-file"])"), Behaviour::Works, "found from-keychain", true},
      {Mode::Default, std::string(R"({"cloud-token":5})"), Behaviour::Works, "found from-keychain", true},
      {Mode::Default, std::string(R"({"other":"x"})"), Behaviour::Works, "found from-keychain", true},
      {Mode::KeyringOnly, with_token, Behaviour::Works, "found from-file", false},
      {Mode::KeyringOnly, std::nullopt, Behaviour::Works, "found from-keychain", true},
      {Mode::KeyringOnly, std::nullopt, Behaviour::Fails, "no answer", true},
      {Mode::File, with_token, Behaviour::Works, "found from-file", false},
      {Mode::File, std::nullopt, Behaviour::Works, "missing", false},
      {Mode::File, tombstone, Behaviour::Works, "missing", false},
      // A token that would break a request head is no token.
      {Mode::File, std::string(R"({"cloud-token":"tok\r\nX-Injected: yes"})"), Behaviour::Works, "missing", false},
      {Mode::File, std::string(R"({"cloud-token":""})"), Behaviour::Works, "missing", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(mode_name(c.mode)) + ", file " + c.file_text.value_or("(none)") + ", keychain " +
                 behaviour_name(c.on_get));
    keychain = std::make_shared<kb_test::FakeKeyring>();
    keychain->on_get = c.on_get;
    // Written as raw text and not through put_file, because some rows need shapes that a map of
    // strings cannot hold.
    if (c.file_text) kb_test::write_file(file_path(), *c.file_text);
    else std::filesystem::remove(file_path());
    const TokenStore store = open(c.mode);
    // The entry is placed after opening because its name comes from the store. It is there in all
    // rows, so a keychain wrongly asked in a "missing" row with a working fake would show up as
    // found.
    keychain->put(store.account(), "from-keychain");
    EXPECT_EQ(describe(store.lookup()), c.expected);
    EXPECT_EQ(keychain->gets > 0, c.keychain_asked);
    // Only a lookup that asked the keychain started a thread.
    EXPECT_EQ(!keychain->thread_names().empty(), c.keychain_asked);
  }
}

// ---- deleting --------------------------------------------------------------------

TEST_F(TokenStoreTest, DeletingFollowsTheMode) {
  struct Case {
    Mode mode;
    Behaviour on_remove;
    std::optional<FileMap> before;
    std::optional<FileMap> after;  // none: no file
    bool keychain_still_holds;
  };
  const FileMap token{{"cloud-token", kOtherToken}};
  const FileMap token_and_other{{"cloud-token", kOtherToken}, {"other", "x"}};
  const FileMap tomb{{"deleted/cloud-token", ""}};
  // With the keychain's copy gone no tombstone is needed: the default mode leaves an empty object,
  // while keyring-only removes a file with nothing left in it. If the keychain fails, the
  // tombstone is written even where there was no file. File mode drops an old tombstone and leaves
  // the keychain's entry alone.
  const Case cases[] = {
      {Mode::Default, Behaviour::Works, token, FileMap{}, false},
      {Mode::Default, Behaviour::Works, tomb, FileMap{}, false},
      {Mode::Default, Behaviour::Fails, token, tomb, true},
      {Mode::Default, Behaviour::Fails, std::nullopt, tomb, true},
      {Mode::KeyringOnly, Behaviour::Works, token, std::nullopt, false},
      {Mode::KeyringOnly, Behaviour::Works, std::nullopt, std::nullopt, false},
      {Mode::KeyringOnly, Behaviour::Works, token_and_other, FileMap{{"other", "x"}}, false},
      {Mode::KeyringOnly, Behaviour::Fails, token, tomb, true},
      {Mode::File, Behaviour::Works, FileMap{{"cloud-token", kOtherToken}, {"deleted/cloud-token", ""}}, FileMap{},
       true},
      {Mode::File, Behaviour::Works, std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(mode_name(c.mode)) + ", keychain " + behaviour_name(c.on_remove) + ", file " +
                 (c.before ? json::to_text(*c.before) : std::string("(none)")));
    keychain = std::make_shared<kb_test::FakeKeyring>();
    keychain->on_remove = c.on_remove;
    put_file(c.before);
    const TokenStore store = open(c.mode);
    // Placed in file mode as well, to show that a deletion there does not reach it.
    keychain->put(store.account(), kOtherToken);
    store.remove();
    EXPECT_EQ(file(), c.after);
    // Asks the file system and not the parser, so a file left behind but not readable cannot pass
    // as none.
    EXPECT_EQ(std::filesystem::exists(file_path()), c.after.has_value());
    EXPECT_EQ(keychain->entry(store.account()).has_value(), c.keychain_still_holds);
    if (c.mode == Mode::File) {
      EXPECT_EQ(keychain->calls(), 0);
    }
  }
}

TEST_F(TokenStoreTest, ATombstoneHidesTheKeychainsCopyUntilTheNextStore) {
  const TokenStore store = open(Mode::Default);
  ASSERT_TRUE(store.set(kOtherToken));
  // Set after the store has already used the fake, so the store above leaves a real entry that the
  // deletion then cannot remove.
  keychain->on_remove = Behaviour::Fails;
  store.remove();
  EXPECT_EQ(file(), (FileMap{{"deleted/cloud-token", ""}}));
  EXPECT_EQ(keychain->entry(store.account()), kOtherToken);
  EXPECT_EQ(describe(store.lookup()), "missing");
  // The tombstone alone answers; asking the keychain would have brought the deleted token back.
  EXPECT_EQ(keychain->gets, 0);

  // Storing still works although removal fails: the new token replaces the entry in the keychain,
  // and the tombstone goes from the file.
  ASSERT_TRUE(store.set(kToken));
  EXPECT_EQ(file(), (FileMap{{"cloud-token", kToken}}));
  // Without the file the answer must come from the keychain, which proves that its old entry was
  // overwritten.
  std::filesystem::remove(file_path());
  EXPECT_EQ(describe(store.lookup()), std::string("found ") + kToken);
}

// ---- a keychain that never answers -------------------------------------------------

TEST_F(TokenStoreTest, AHangingKeychainIsGivenUpAfterThreeSeconds) {
  using Clock = std::chrono::steady_clock;
  keychain->on_get = Behaviour::Hangs;
  keychain->on_set = Behaviour::Hangs;
  keychain->on_remove = Behaviour::Hangs;
  const TokenStore store = open(Mode::Default);
  // Measures with the steady clock, so a change of the system time during the wait does not
  // matter.
  const auto timed = [](const auto& step) {
    const auto start = Clock::now();
    step();
    return std::chrono::duration<double>(Clock::now() - start).count();
  };

  // A failed ASSERT in here leaves the lambda and not the test, so the checks below still run.
  double s = timed([&] { ASSERT_TRUE(store.set(kToken)); });
  // The lower bound shows that the store did wait, and the upper one allows 1.5 seconds for a slow
  // machine. Two waits in a row would take 6 seconds and fail.
  EXPECT_GE(s, 3.0);
  EXPECT_LT(s, 4.5);
  EXPECT_TRUE(log.contains("cloud link token: keychain not updated (locked?); the 0600 file holds it", "warning"));
  EXPECT_EQ(file(), (FileMap{{"cloud-token", kToken}}));

  // The file would answer at once, so it has to go before a lookup can reach the hanging keychain.
  std::filesystem::remove(file_path());
  s = timed([&] { EXPECT_EQ(describe(store.lookup()), "no answer"); });
  EXPECT_GE(s, 3.0);
  EXPECT_LT(s, 4.5);

  s = timed([&] { store.remove(); });
  EXPECT_GE(s, 3.0);
  EXPECT_LT(s, 4.5);
  // Giving up counts as a failed removal, so the tombstone is written just as when the keychain
  // refuses.
  EXPECT_EQ(file(), (FileMap{{"deleted/cloud-token", ""}}));
  // A set holds a name once, so this checks what the threads are called and not how many there
  // were.
  EXPECT_EQ(keychain->thread_names(), (std::set<std::string>{"keychain"}));
}

// ---- the desktop's keychain --------------------------------------------------------

TEST_F(TokenStoreTest, RoundTripThroughTheSecretService) {
  auto& service = kb_test::SecretService::shared();
  kb_test::EnvOverride env("KESTRUN_BROADCASTER_SECRETS", std::nullopt);
  // No fake is passed in here, so the store uses the desktop's keychain.
  const TokenStore store = TokenStore::open(dir.path(), false);

  ASSERT_TRUE(store.set(kToken));
  // Asks the service directly by name and account, so a store that wrote and read under the same
  // wrong name would not pass.
  EXPECT_EQ(service.lookup("kestrun-broadcaster", store.account()), kToken);
  EXPECT_EQ(file(), (FileMap{{"cloud-token", kToken}}));

  // Without the file the keychain's copy is found.
  std::filesystem::remove(file_path());
  EXPECT_EQ(describe(store.lookup()), std::string("found ") + kToken);

  // The file is already gone and the keychain removes its entry, so there is nothing to hide and
  // no tombstone to write.
  store.remove();
  EXPECT_EQ(service.lookup("kestrun-broadcaster", store.account()), std::nullopt);
  // Nothing to change in a file that is not there.
  EXPECT_FALSE(std::filesystem::exists(file_path()));
  EXPECT_EQ(describe(store.lookup()), "missing");
}

TEST_F(TokenStoreTest, ALockedKeychainIsNoAnswerAndItsTokenIsNotTakenAsGone) {
  auto& service = kb_test::SecretService::shared();
  // In this mode a successful store leaves no file, so the lookup below can be answered by the
  // keychain alone.
  kb_test::EnvOverride env("KESTRUN_BROADCASTER_SECRETS", "keyring-only");
  const TokenStore store = TokenStore::open(dir.path(), false);
  ASSERT_TRUE(store.set(kToken));
  // Preconditions: the token must be in the keychain and nowhere else, or the lookup under lock
  // would prove nothing.
  ASSERT_EQ(service.lookup("kestrun-broadcaster", store.account()), kToken);
  ASSERT_FALSE(std::filesystem::exists(file_path()));
  const kb_test::SecretService::LockedDefault locked_keychain(service);

  // A locked keychain must not read as "missing", or a caller could take the link as gone while
  // its token still exists.
  const TokenLookup locked = store.lookup();
  EXPECT_EQ(describe(locked), "no answer");
  EXPECT_EQ(locked.reason, "the keychain is locked");

  // A store cannot reach the keychain: the file takes the token.
  ASSERT_TRUE(store.set(kOtherToken));
  EXPECT_EQ(file(), (FileMap{{"cloud-token", kOtherToken}}));
  EXPECT_TRUE(log.contains("cloud link token: no keychain answered; stored in " + file_path().string() +
                               " (readable only by this user)",
                           "warning"));

  // Deleting cannot remove the locked entry: the tombstone hides it.
  store.remove();
  EXPECT_EQ(file(), (FileMap{{"deleted/cloud-token", ""}}));
  EXPECT_EQ(describe(store.lookup()), "missing");

  service.unlock_default();
  // Still the first token: the store made under lock went to the file and did not change the
  // keychain's entry.
  EXPECT_EQ(service.lookup("kestrun-broadcaster", store.account()), kToken);
  // A second deletion finishes the first one: the entry goes, the tombstone has nothing left to
  // hide, and the file, now without members, is removed.
  store.remove();
  EXPECT_EQ(service.lookup("kestrun-broadcaster", store.account()), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(file_path()));
}
