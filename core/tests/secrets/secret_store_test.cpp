// The secret store's decisions, over a fake keychain that works, fails, says
// "missing" or hangs past the 3 s limit, and over a "secrets.json" that is
// valid, invalid or unreadable.

#include "secrets/secret_store.hpp"
#include "secrets/secrets_file.hpp"
#include "support/fake_keyring.hpp"
#include "support/test_support.hpp"
#include "util/fs_ops.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <set>

namespace {

namespace secrets = kestrun_broadcaster_core::secrets;
namespace util = kestrun_broadcaster_core::util;
using secrets::SecretMap;
using secrets::SecretStore;
using Behaviour = kb_test::FakeKeyring::Behaviour;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

// The real file-system calls, with every rename failing with `E`.
template <int E>
util::FsOps failing_rename() {
  // Only rename is replaced, so files are still created and written for real and the failure comes
  // at the step that would put the new file in place. E is a template argument, so the lambda
  // reads it without a capture.
  auto ops = util::default_fs_ops();
  ops.rename = [](const char*, const char*) -> int {
    errno = E;
    return -1;
  };
  return ops;
}

// Tests compare the whole text of store.warning() with a reason plus this tail, so a change of
// wording in the store has to be made here as well. The log line for the same fallback is worded
// differently.
constexpr const char* kFallbackTail = "; secrets are stored in a file readable only by this user";

// Each test gets its own folder, log capture and fake keychain, and starts with the mode variable
// unset, which selects the automatic mode. A test for another mode adds its own EnvOverride before
// it calls open(), because the mode is settled there.
class SecretStoreTest : public ::testing::Test {
protected:
  // gtest runs this before the fixture's members are destroyed, so hung keychain calls are let go
  // while the folder, the log and the fake still exist.
  void TearDown() override {
    keychain->release_hangs();
    // No secret a test used may appear in any log line.
    const std::string text = log.all_text();
    // Only values passed through secret() are looked for. A test that handles a secret without
    // registering it gets no check here.
    for (const auto& s : used) EXPECT_EQ(text.find(s), std::string::npos) << "secret logged: " << s << "\n" << text;
  }

  // Registers a secret value for the log scan.
  std::string secret(std::string s) {
    // The text is handed back so that the call can wrap a literal in place. Never register an
    // empty string: find("") matches at position 0 in any text, so the scan would fail every time.
    used.push_back(s);
    return s;
  }

  // Each call builds a new store over the same folder and the same fake, so a second call within
  // one test plays the part of the next program start.
  SecretStore open() { return SecretStore::open_with(dir.path(), keychain); }
  std::string ns() const { return secrets::account_namespace(dir.path()); }
  // A key may hold a slash of its own: "profile-password/a" becomes "profile-password/a/" followed
  // by the eight-digit namespace.
  std::string account(const std::string& key) const { return key + "/" + ns(); }
  std::filesystem::path file_path() const { return dir / "secrets.json"; }

  // The state is checked with EXPECT because gtest's ASSERT macros work only in functions that
  // return void. After a failure the caller still goes on with whatever entries came back.
  SecretMap file() const {
    const auto r = secrets::read_secrets_file(dir.path());
    EXPECT_EQ(r.state, secrets::SecretsFileRead::State::Valid) << "secrets.json is not a valid file";
    return r.entries;
  }
  // This goes through the store's own renderer, so the file has the form the store itself writes.
  // Tests that need broken text call write_file directly.
  void put_file(const SecretMap& m) const { kb_test::write_file(file_path(), secrets::render_secrets(m)); }

  // The error lines logged so far.
  std::vector<std::string> errors() const {
    // Messages keep the order in which they were logged, so a test can compare counts before and
    // after a step and take back() as the newest error.
    std::vector<std::string> out;
    for (const auto& line : log.lines()) {
      if (line.level == "error") out.push_back(line.message);
    }
    return out;
  }

  kb_test::TempDir dir;
  kb_test::CapturedLog log;
  // Here nullopt means unset, so a value in the environment of whoever runs the tests cannot
  // change the mode.
  kb_test::EnvOverride mode{"KESTRUN_BROADCASTER_SECRETS", std::nullopt};
  // The stores share this object with the test, which is why changing on_get, on_set or on_remove
  // after open() affects a store that is already running.
  std::shared_ptr<kb_test::FakeKeyring> keychain = std::make_shared<kb_test::FakeKeyring>();
  std::vector<std::string> used;
};

// ---- names ------------------------------------------------------------------------

TEST(SecretNames, Fnv1aNamespaceOfKnownText) {
  EXPECT_EQ(secrets::fnv1a64("abc"), 0xe71fa2190541574bULL);
  // A path that does not exist is hashed as it is.
  ASSERT_FALSE(std::filesystem::exists("abc"));
  // The namespace is the upper half of the 64-bit hash XORed with the lower half: 0xe71fa219 ^
  // 0x0541574b = 0xe25ef552. The assertion above matters because an existing path is resolved
  // first, which would change the hashed text.
  EXPECT_EQ(secrets::account_namespace("abc"), "e25ef552");
  // The fold keeps leading zeros: always eight lower-case hex digits.
  for (const char* p : {"/", "/tmp/x", "/nonexistent/dir", "relative"}) {
    const std::string n = secrets::account_namespace(p);
    EXPECT_EQ(n.size(), 8u) << p;
    EXPECT_EQ(n.find_first_not_of("0123456789abcdef"), std::string::npos) << p;
  }
}

// A symlink and a path with ".." must give the same namespace as the plain folder. Otherwise a
// start through another spelling of the path would look under other account names and miss the
// stored secrets.
TEST(SecretNames, NamespaceHashesTheCanonicalUtf8Text) {
  kb_test::TempDir dir;
  std::filesystem::create_directories(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  const std::string real = secrets::account_namespace(dir / "real");
  EXPECT_EQ(secrets::account_namespace(dir / "link"), real);
  EXPECT_EQ(secrets::account_namespace(dir / "real" / ".." / "real"), real);

  // Bytes that are not UTF-8 count as U+FFFD.
  const std::uint64_t h = secrets::fnv1a64("/nonexistent/\xEF\xBF\xBD");
  // Eight hex digits and the closing NUL.
  char expected[9];
  // Both halves fit in 32 bits, so the cast drops nothing, and %08x keeps leading zeros as the
  // namespace must.
  std::snprintf(expected, sizeof expected, "%08x", static_cast<unsigned>((h >> 32) ^ (h & 0xffffffffULL)));
  EXPECT_EQ(secrets::account_namespace(std::filesystem::path("/nonexistent/\xFF")), expected);
}

TEST_F(SecretStoreTest, AccountsAreKeySlashNamespace) {
  auto store = open();
  EXPECT_EQ(store.account_ns(), ns());
  EXPECT_EQ(store.account("device-token"), "device-token/" + ns());
  const std::string pw = secret("profile-secret-1");
  ASSERT_TRUE(store.set("profile-password/p1", pw));
  // The probe looked under "probe/{ns}" and stored nothing there.
  EXPECT_EQ(keychain->entries(), (SecretMap{{"profile-password/p1/" + ns(), pw}}));
  // Neither the probe nor the write ran on the caller's thread.
  EXPECT_EQ(keychain->thread_names(), std::set<std::string>{"keychain"});
}

// ---- the decision table of open ------------------------------------------------

struct OpenCase {
  // This also becomes the suffix of the gtest name, so it must be unique among the rows and hold
  // only letters, digits and underscores.
  const char* name;
  // An unset variable and one set to an empty text are separate cases here, though both are
  // expected to give the automatic mode.
  std::optional<std::string> env;
  // Sets on_get only. Writes and deletes keep the fake's default, so a row shows the effect of the
  // probe's answer alone.
  Behaviour probe;
  // An empty probe account is a good answer too: the rows with Works and false still expect the
  // keychain to be used. The rows are positional, so they have to give this value despite its
  // default.
  bool probe_finds = false;  // Works: the probe account holds something
  bool file_only;
  // Follows the mode and not the probe: unset_found and unset_error both expect true, while the
  // file and keyring-only rows expect false whatever the keychain answers.
  bool unattended_copy;
  const char* reason;  // the fallback reason, or nullptr for no warning
  // True just where the mode is automatic and the probe got an answer, found or missing. After an
  // error or a timeout the store must not push the file's values.
  bool reconciled;
};

// Rows are named by their `name` in test lists and failures.
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class OpenTable : public SecretStoreTest, public ::testing::WithParamInterface<OpenCase> {};

// The variable, the probe's behaviour and the file are all in place before open(), since the
// decision is made once, there. The checks then cover the mode, the warning, the log, the keychain
// and the file.
TEST_P(OpenTable, ModeProbeAndWarning) {
  const OpenCase& c = GetParam();
  // Lies on top of the fixture's own override and ends first, at the close of the test body.
  kb_test::EnvOverride env("KESTRUN_BROADCASTER_SECRETS", c.env);
  keychain->on_get = c.probe;
  if (c.probe_finds) keychain->put(account("probe"), "x");
  // A copy that differs from the keychain: reconciliation writes it there.
  const std::string token = secret("file-token-abc");
  put_file({{"device-token", token}});

  // Measured with a steady clock, so a change of the system time during the wait cannot upset the
  // limits below.
  const auto start = Clock::now();
  auto store = open();
  const auto took = Clock::now() - start;

  EXPECT_EQ(store.file_only(), c.file_only);
  EXPECT_EQ(store.unattended_copy(), c.unattended_copy);
  if (c.reason == nullptr) {
    EXPECT_EQ(store.warning(), std::nullopt);
    EXPECT_FALSE(log.contains("secrets kept in"));
  } else {
    // One fallback gives two texts: warning() ends in the fixed tail, while the log line names the
    // path of the file.
    EXPECT_EQ(store.warning(), std::string(c.reason) + kFallbackTail);
    EXPECT_TRUE(log.contains(std::string(c.reason) + ": secrets kept in " + file_path().string() +
                                 " (readable only by this user)",
                             "warning"))
        << log.all_text();
  }
  // entry() looks at what the fake holds, whatever on_get says. That is why unset_missing can
  // expect the token to be there although its reads answer "missing".
  EXPECT_EQ(keychain->entry(account("device-token")).has_value(), c.reconciled);
  if (c.env == std::optional<std::string>("file")) {
    EXPECT_EQ(keychain->calls(), 0) << "file mode asks no keychain";
  }
  if (c.probe == Behaviour::Hangs) {
    // The 3 s limit, not an answer: the fake stays hung until the test ends.
    // The upper bound leaves a busy machine room; a limit five times as long
    // would still show.
    EXPECT_GE(took, std::chrono::milliseconds(3000));
    EXPECT_LT(took, std::chrono::milliseconds(15000));
  }
  // Opening never loses the copy.
  EXPECT_EQ(file().at("device-token"), token);
}

// The part in brackets is the error text of the fake itself, so it has to match what the fake
// reports.
constexpr const char* kUnavailable = "keychain unavailable (the fake keychain is broken)";
// A timeout brings no error text from the keychain, so this reason is fixed.
constexpr const char* kNoAnswer = "keychain did not answer (locked or no Secret Service)";

// The columns are name, variable, probe behaviour, probe finds, file only, unattended copy,
// reason, reconciled. For example, unset_error reads: probe fails, finds nothing, file only, copy
// kept, reason given, keychain not updated.
INSTANTIATE_TEST_SUITE_P(
    Secrets, OpenTable,
    ::testing::Values(
        OpenCase{"unset_found", std::nullopt, Behaviour::Works, true, false, true, nullptr, true},
        OpenCase{"unset_missing", std::nullopt, Behaviour::SaysMissing, false, false, true, nullptr, true},
        OpenCase{"unset_error", std::nullopt, Behaviour::Fails, false, true, true, kUnavailable, false},
        OpenCase{"unset_no_answer", std::nullopt, Behaviour::Hangs, false, true, true, kNoAnswer, false},
        OpenCase{"file", "file", Behaviour::Works, false, true, false, nullptr, false},
        OpenCase{"keyring_only_found", "keyring-only", Behaviour::Works, true, false, false, nullptr, false},
        OpenCase{"keyring_only_missing", "keyring-only", Behaviour::SaysMissing, false, false, false, nullptr, false},
        OpenCase{"keyring_only_error", "keyring-only", Behaviour::Fails, false, true, false, kUnavailable, false},
        OpenCase{"keyring_only_no_answer", "keyring-only", Behaviour::Hangs, false, true, false, kNoAnswer, false},
        // The comparison is exact: these are the automatic mode.
        OpenCase{"upper_case_file", "FILE", Behaviour::Works, false, false, true, nullptr, true},
        OpenCase{"blank_file", " file", Behaviour::Works, false, false, true, nullptr, true},
        OpenCase{"empty", "", Behaviour::SaysMissing, false, false, true, nullptr, true},
        OpenCase{"other", "keyring", Behaviour::Works, false, false, true, nullptr, true}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- automatic mode -----------------------------------------------------------------

TEST_F(SecretStoreTest, SetKeepsTheSecretInBothPlaces) {
  auto store = open();
  const std::string t = secret("device-token-value-1");
  ASSERT_TRUE(store.set("device-token", t));
  // The exact bytes are compared: two spaces of indent and no newline at the end.
  EXPECT_EQ(kb_test::read_file(file_path()), "{\n  \"device-token\": \"" + t + "\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(file_path().c_str(), &st), 0);
  // The mask drops the file-type bits from st_mode. What remains must be read and write for the
  // owner and nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(keychain->entry(account("device-token")), t);
  EXPECT_EQ(store.get("device-token"), t);

  store.remove("device-token");
  // When both places delete the entry no tombstone is needed, so the file is an empty object and
  // does not keep a "deleted/device-token" key.
  EXPECT_EQ(kb_test::read_file(file_path()), "{}");
  EXPECT_EQ(keychain->entry(account("device-token")), std::nullopt);
  EXPECT_EQ(store.get("device-token"), std::nullopt);
}

TEST_F(SecretStoreTest, ReadsTakeTheFileCopyFirst) {
  // The store is opened before the two places are filled. The other way round, reconciliation
  // would push the file's value to the keychain, and the test could not tell which copy a read
  // returned.
  auto store = open();
  const std::string in_file = secret("copy-in-file");
  const std::string in_keychain = secret("copy-in-keychain");
  put_file({{"device-token", in_file}, {"deleted/source-password", ""}});
  keychain->put(account("device-token"), in_keychain);
  keychain->put(account("source-password"), in_keychain);
  keychain->put(account("profile-password/x"), in_keychain);

  const int before = keychain->gets;
  EXPECT_EQ(store.get("device-token"), in_file);
  // A tombstone hides the keychain's entry without asking it.
  EXPECT_EQ(store.get("source-password"), std::nullopt);
  EXPECT_EQ(keychain->gets, before);
  // The file has neither this key nor a tombstone for it, so the read goes on to the keychain. The
  // next key is in neither place and gives nullopt.
  EXPECT_EQ(store.get("profile-password/x"), in_keychain);
  EXPECT_EQ(store.get("profile-password/y"), std::nullopt);
}

TEST_F(SecretStoreTest, SetWhileTheKeychainHangsFallsBackToTheFile) {
  auto store = open();
  // Set after open(), so the probe succeeds and the store starts with a working keychain. Only the
  // write meets the hang.
  keychain->on_set = Behaviour::Hangs;
  const std::string t = secret("token-while-hanging");
  const auto start = Clock::now();
  // The set still succeeds, because the file holds the value. A keychain that fails costs the
  // caller the wait and a warning, not the secret.
  ASSERT_TRUE(store.set("device-token", t));
  const auto took = Clock::now() - start;
  // The 3 s limit, with room for a busy machine (see the table above).
  EXPECT_GE(took, std::chrono::milliseconds(3000));
  EXPECT_LT(took, std::chrono::milliseconds(15000));
  EXPECT_TRUE(store.file_only());
  EXPECT_EQ(store.warning(), std::string("keychain write timed out") + kFallbackTail);
  EXPECT_EQ(file().at("device-token"), t);
  // From now on only the file is read.
  const int before = keychain->calls();
  EXPECT_EQ(store.get("device-token"), t);
  EXPECT_EQ(store.get("source-password"), std::nullopt);
  EXPECT_EQ(keychain->calls(), before);
}

// An answer that says "failed" carries the keychain's own error text into the warning, unlike a
// timeout, whose reason is fixed. The set counts as done because the file has the value.
TEST_F(SecretStoreTest, SetWithAFailingKeychainSaysWhy) {
  auto store = open();
  keychain->on_set = Behaviour::Fails;
  ASSERT_TRUE(store.set("source-password", secret("source-pw-2")));
  EXPECT_EQ(store.warning(), std::string("keychain write failed (the fake keychain is broken)") + kFallbackTail);
  EXPECT_EQ(file().at("source-password"), "source-pw-2");
}

TEST_F(SecretStoreTest, DeleteWhileTheKeychainHangsLeavesATombstoneForTheNextStart) {
  const std::string t = secret("token-to-delete");
  {
    auto store = open();
    ASSERT_TRUE(store.set("device-token", t));
    keychain->on_remove = Behaviour::Hangs;
    const auto start = Clock::now();
    store.remove("device-token");
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(3000));
    // The value itself has left the file and only the marker remains, so a copy of the secret is
    // now in the keychain alone.
    EXPECT_EQ(file(), (SecretMap{{"deleted/device-token", ""}}));
    EXPECT_EQ(keychain->entry(account("device-token")), t);
    // The keychain still holds the token and would answer a read, so nullopt here can come only
    // from the tombstone.
    EXPECT_EQ(store.get("device-token"), std::nullopt);
    EXPECT_FALSE(store.file_only()) << "a failed delete is no fallback";
  }
  keychain->release_hangs();
  keychain->on_remove = Behaviour::Works;
  // Stands for the next program start. Reconciliation finds the tombstone, removes the keychain's
  // entry and then drops the tombstone, leaving an empty file.
  auto next = open();
  EXPECT_EQ(keychain->entry(account("device-token")), std::nullopt);
  EXPECT_TRUE(log.contains("stale keychain entry removed key=device-token", "info")) << log.all_text();
  EXPECT_EQ(file(), SecretMap{});
}

// ---- reconciliation at start ---------------------------------------------------

TEST_F(SecretStoreTest, ReconcileMakesTheKeychainMatchTheCopy) {
  const std::string file_token = secret("token-in-file");
  const std::string old_token = secret("token-in-keychain");
  const std::string source = secret("source-only-in-keychain");
  const std::string profile_a = secret("profile-a-only-in-file");
  const std::string profile_b = secret("profile-b-only-in-keychain");
  const std::string stale = secret("deleted-profile-c");
  // Each kind of difference is seeded: device-token differs in the two places, profile a is only
  // in the file, source-password and profile b are only in the keychain, and profile c is deleted
  // in the file but still in the keychain.
  put_file({{"device-token", file_token}, {"profile-password/a", profile_a}, {"deleted/profile-password/c", ""}});
  keychain->put(account("device-token"), old_token);
  keychain->put(account("source-password"), source);
  keychain->put(account("profile-password/b"), profile_b);
  keychain->put(account("profile-password/c"), stale);

  auto store = open();
  EXPECT_EQ(store.warning(), std::nullopt);
  // The file's values win; a deleted entry goes; the two core secrets are
  // copied into the file, profile passwords the file does not name are not.
  EXPECT_EQ(keychain->entries(), (SecretMap{{account("device-token"), file_token},
                                            {account("profile-password/a"), profile_a},
                                            {account("profile-password/b"), profile_b},
                                            {account("source-password"), source}}));
  // The tombstone for profile c is gone because its keychain entry was removed. Profile b stays
  // out of the file.
  EXPECT_EQ(file(), (SecretMap{{"device-token", file_token},
                               {"profile-password/a", profile_a},
                               {"source-password", source}}));
  EXPECT_TRUE(log.contains("keychain updated from the unattended copy key=device-token", "info"));
  EXPECT_TRUE(log.contains("keychain updated from the unattended copy key=profile-password/a", "info"));
  EXPECT_TRUE(log.contains("stale keychain entry removed key=profile-password/c", "info"));

  // A keychain already in step costs no write anywhere.
  const int sets = keychain->sets;
  const auto mtime = std::filesystem::last_write_time(file_path());
  auto again = open();
  EXPECT_EQ(keychain->sets, sets);
  EXPECT_EQ(std::filesystem::last_write_time(file_path()), mtime);
}

TEST_F(SecretStoreTest, ReconcileFailuresKeepTheCopyAndTheTombstone) {
  const std::string t = secret("token-not-pushed");
  put_file({{"device-token", t}, {"deleted/source-password", ""}});
  // Reads still work, so the probe succeeds and the store does not become file-only. Only the push
  // of device-token and the removal of source-password fail.
  keychain->on_set = Behaviour::Fails;
  keychain->on_remove = Behaviour::Fails;
  auto store = open();
  EXPECT_FALSE(store.file_only()) << "reconciliation never falls back";
  EXPECT_TRUE(log.contains("keychain not updated from the unattended copy: the fake keychain is broken "
                           "key=device-token",
                           "warning"))
      << log.all_text();
  EXPECT_TRUE(log.contains("stale keychain entry not removed yet: the fake keychain is broken key=source-password",
                           "warning"));
  // Both entries have to survive so that a later start can try again. Without the tombstone, an
  // old keychain entry could come back as a live secret.
  EXPECT_EQ(file(), (SecretMap{{"deleted/source-password", ""}, {"device-token", t}}));
}

TEST_F(SecretStoreTest, ReconcileWriteFailureIsAWarning) {
  // device-token is one of the two secrets that are copied from the keychain into the file at
  // start, so this entry alone makes open() attempt a write.
  keychain->put(account("device-token"), secret("token-from-keychain"));
  // Every rename fails, so the new copy cannot replace the file.
  auto store = [&] {
    // The failing rename covers just the call to open(): the seam ends with the lambda, and the
    // store is returned out of it.
    util::ScopedFsOpsForTesting seam(failing_rename<EIO>());
    return open();
  }();
  EXPECT_TRUE(log.contains("updating the unattended copy failed: ", "warning")) << log.all_text();
  EXPECT_FALSE(std::filesystem::exists(file_path()));
  // The keychain itself works, so a failed update of the copy is logged but is not a fallback.
  EXPECT_EQ(store.warning(), std::nullopt);
}

// ---- keychain-only mode -------------------------------------------------------------

TEST_F(SecretStoreTest, KeyringOnlyReadsTheFileWhenTheKeychainHasNothing) {
  kb_test::EnvOverride env("KESTRUN_BROADCASTER_SECRETS", "keyring-only");
  const std::string old = secret("older-file-copy");
  put_file({{"device-token", old}, {"deleted/source-password", ""}});
  auto store = open();
  // The steps below are about a store that uses the keychain, so there is no point in going on if
  // it fell back to the file.
  ASSERT_FALSE(store.file_only());
  EXPECT_EQ(store.get("device-token"), old);
  // A read that fails is treated like one that finds nothing: the older copy in the file is
  // returned.
  keychain->on_get = Behaviour::Fails;
  EXPECT_EQ(store.get("device-token"), old);
  keychain->on_get = Behaviour::Works;

  // A value the keychain took removes the stale copy from the file.
  const std::string t = secret("fresh-keychain-token");
  ASSERT_TRUE(store.set("device-token", t));
  EXPECT_EQ(keychain->entry(account("device-token")), t);
  // Only the entry just written leaves the file. The tombstone of another key is left as it was.
  EXPECT_EQ(file(), (SecretMap{{"deleted/source-password", ""}}));
  EXPECT_EQ(store.get("device-token"), t);

  // Tombstones are not consulted, and a delete leaves none.
  store.remove("device-token");
  EXPECT_EQ(file(), (SecretMap{{"deleted/source-password", ""}}));
  EXPECT_EQ(keychain->entry(account("device-token")), std::nullopt);
}

TEST_F(SecretStoreTest, KeyringOnlyFailedWriteMovesToTheFile) {
  kb_test::EnvOverride env("KESTRUN_BROADCASTER_SECRETS", "keyring-only");
  auto store = open();
  keychain->on_set = Behaviour::Fails;
  const std::string pw = secret("profile-pw-after-failure");
  ASSERT_TRUE(store.set("profile-password/p", pw));
  EXPECT_TRUE(store.file_only());
  // Still false after the fallback, because it reflects the chosen mode. The file is now the only
  // store, not a second copy.
  EXPECT_FALSE(store.unattended_copy());
  EXPECT_EQ(store.warning(), std::string("keychain write failed (the fake keychain is broken)") + kFallbackTail);
  EXPECT_EQ(file(), (SecretMap{{"profile-password/p", pw}}));
  const int before = keychain->calls();
  EXPECT_EQ(store.get("profile-password/p"), pw);
  store.remove("profile-password/p");
  EXPECT_EQ(keychain->calls(), before);
  // A delete in file-only mode just removes the entry. It asks no keychain, so it leaves no
  // tombstone either.
  EXPECT_EQ(file(), SecretMap{});
}

// ---- file mode and the file itself ------------------------------------------------

TEST_F(SecretStoreTest, FileModeNeverTouchesTheKeychain) {
  kb_test::EnvOverride env("KESTRUN_BROADCASTER_SECRETS", "file");
  auto store = open();
  const std::string a = secret("file-mode-a");
  const std::string b = secret("file-mode-b");
  // Set in the reverse of byte order, so the text checked below shows that the writer sorts the
  // keys and does not keep the order of the calls.
  ASSERT_TRUE(store.set("source-password", a));
  ASSERT_TRUE(store.set("device-token", b));
  // Keys in byte order, one per line.
  EXPECT_EQ(kb_test::read_file(file_path()),
            "{\n  \"device-token\": \"" + b + "\",\n  \"source-password\": \"" + a + "\"\n}");
  EXPECT_EQ(store.get("device-token"), b);
  store.remove("device-token");
  EXPECT_EQ(file(), (SecretMap{{"source-password", a}}));
  EXPECT_EQ(keychain->calls(), 0);
  EXPECT_EQ(store.warning(), std::nullopt);
}

TEST_F(SecretStoreTest, InvalidFileIsSetAsideBeforeANewOne) {
  kb_test::EnvOverride env("KESTRUN_BROADCASTER_SECRETS", "file");
  const std::string lost = secret("secret-in-broken-file");
  // Cut off after the comma, so this is not complete JSON. The secret in it is registered, so the
  // scan in TearDown also covers the error logged when the file is set aside.
  const std::string broken = "{\"device-token\": \"" + lost + "\", ";
  kb_test::write_file(file_path(), broken);
  auto store = open();

  // Reading says nothing and changes nothing.
  EXPECT_EQ(store.get("device-token"), std::nullopt);
  EXPECT_TRUE(log.lines().empty()) << log.all_text();
  EXPECT_EQ(kb_test::read_file(file_path()), broken);

  // The file is moved aside only when a write needs its place. The broken text stays byte for byte
  // under the new name, where its secrets can still be recovered by hand.
  const std::string pw = secret("new-source-pw");
  ASSERT_TRUE(store.set("source-password", pw));
  const auto aside = dir / "secrets.json.corrupt";
  EXPECT_EQ(kb_test::read_file(aside), broken);
  EXPECT_TRUE(log.contains("invalid secrets file set aside path=" + aside.string(), "error")) << log.all_text();
  EXPECT_EQ(file(), (SecretMap{{"source-password", pw}}));
}

TEST_F(SecretStoreTest, AFileOverTheSizeLimitIsSetAsideAtTheFirstReadWithAnError) {
  kb_test::EnvOverride env("KESTRUN_BROADCASTER_SECRETS", "file");
  // Valid JSON, so only its size refuses it.
  const std::string big = "{\"device-token\": \"" + std::string(secrets::kMaxSecretsFileBytes, 't') + "\"}";
  kb_test::write_file(file_path(), big);
  auto store = open();

  EXPECT_EQ(store.get("device-token"), std::nullopt);
  const auto aside = dir / "secrets.json.corrupt";
  EXPECT_FALSE(std::filesystem::exists(file_path()));
  EXPECT_EQ(std::filesystem::file_size(aside), big.size());
  EXPECT_TRUE(log.contains("secrets file over 4194304 bytes set aside path=" + aside.string(), "error"))
      << log.all_text();
  // The value has millions of characters, so a short log shows that the content was not copied
  // into it. It is not registered with secret() because a failed scan would print it whole.
  EXPECT_LT(log.all_text().size(), 2'000u);

  // Gone from the path, it is neither read nor told again, and a new secret is kept.
  const std::string pw = secret("pw-after-oversize");
  ASSERT_TRUE(store.set("source-password", pw));
  EXPECT_EQ(file(), (SecretMap{{"source-password", pw}}));
  EXPECT_EQ(std::filesystem::file_size(aside), big.size());
  // The single line is the error from the first read. Neither the later set nor the reads around
  // it may add another.
  EXPECT_EQ(log.lines().size(), 1u) << log.all_text();
}

// One entry whose text in the file is `bytes` long.
SecretMap map_of_size(std::size_t bytes) {
  // The frame is measured with an empty value and comes to 27 bytes, so the limit of 4194304
  // leaves 4194277 letters. Each 'p' takes one byte as it needs no escaping. `bytes` must not be
  // less than the frame, or the unsigned subtraction wraps round.
  const std::size_t frame = secrets::render_secrets({{"source-password", ""}}).size();
  return {{"source-password", std::string(bytes - frame, 'p')}};
}

TEST_F(SecretStoreTest, TheWriterNeverWritesWhatItsReaderWouldSetAside) {
  kb_test::EnvOverride env("KESTRUN_BROADCASTER_SECRETS", "file");
  // The limit itself is written, and read back.
  const SecretMap full = map_of_size(secrets::kMaxSecretsFileBytes);
  ASSERT_EQ(secrets::render_secrets(full).size(), secrets::kMaxSecretsFileBytes);
  // The writer is given the result of a fresh read, so that it knows what lies at the path at this
  // moment.
  ASSERT_TRUE(secrets::write_secrets_file(dir.path(), full, secrets::read_secrets_file(dir.path())));
  EXPECT_EQ(file(), full);
  EXPECT_TRUE(errors().empty()) << log.all_text().substr(0, 2000);

  // One byte more is not, whatever lies on disk: the file stays, an invalid
  // one is not set aside either, and one error says why.
  const std::string kept_token = secret("token-that-stays");
  const std::string broken_token = secret("token-in-broken-file");
  struct Case {
    const char* name;
    std::string on_disk;
  };
  const Case cases[] = {
      {"valid file", secrets::render_secrets({{"device-token", kept_token}})},
      {"invalid file", "{\"device-token\": \"" + broken_token + "\", "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kb_test::write_file(file_path(), c.on_disk);
    // The log keeps growing over both cases, so each case counts from here and expects one error
    // more.
    const auto errors_before = errors().size();
    const auto r = secrets::write_secrets_file(dir.path(), map_of_size(secrets::kMaxSecretsFileBytes + 1),
                                               secrets::read_secrets_file(dir.path()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the secrets would take 4194305 bytes, over the limit of 4194304");
    EXPECT_EQ(kb_test::read_file(file_path()), c.on_disk);
    EXPECT_FALSE(std::filesystem::exists(dir / "secrets.json.corrupt"));
    const auto now = errors();
    // ASSERT stops the test before back() is called on a list that might be empty.
    ASSERT_EQ(now.size(), errors_before + 1) << log.all_text().substr(0, 2000);
    EXPECT_THAT(now.back(), HasSubstr("secrets file not written: 4194305 bytes, over the 4194304 its reader accepts; "
                                      "the file on disk is kept path=" +
                                      file_path().string()));
  }
}

TEST_F(SecretStoreTest, ASetThatWouldGoOverTheLimitFailsAndKeepsEverySecret) {
  // The unattended copy: the file first, then the keychain.
  const std::string kept = secrets::render_secrets(map_of_size(secrets::kMaxSecretsFileBytes - 10));
  kb_test::write_file(file_path(), kept);
  auto store = open();
  // Counted after open(), because reconciliation has by then already written the file's
  // source-password to the keychain.
  const int sets_before = keychain->sets;

  const auto r = store.set("device-token", secret("token-with-no-room"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, ::testing::StartsWith("writing secrets file: the secrets would take "));
  EXPECT_EQ(kb_test::read_file(file_path()), kept);
  EXPECT_EQ(keychain->sets, sets_before);
  // The secret is in neither place: the file refused it, and the keychain is written only after
  // the file.
  EXPECT_EQ(store.get("device-token"), std::nullopt);
  EXPECT_EQ(store.get("source-password"), map_of_size(secrets::kMaxSecretsFileBytes - 10).at("source-password"));
  EXPECT_EQ(errors().size(), 1u) << log.all_text().substr(0, 2000);
}

TEST_F(SecretStoreTest, NonTextValuesMakeTheFileInvalid) {
  kb_test::EnvOverride env("KESTRUN_BROADCASTER_SECRETS", "file");
  // An array and null are valid JSON but no object, and the 5 is a value that is not text. One
  // such value makes the whole file invalid, not just its entry.
  for (const char* text : {"[]", "{\"device-token\": 5}", "null", ""}) {
    kb_test::write_file(file_path(), text);
    EXPECT_EQ(secrets::read_secrets_file(dir.path()).state, secrets::SecretsFileRead::State::Invalid) << text;
  }
}

// A "secrets.json" that exists but cannot be read is never replaced.
class UnreadableFile : public SecretStoreTest, public ::testing::WithParamInterface<const char*> {
protected:
  // Both forms make a read fail even when the tests run as root, whom permission bits would not
  // stop.
  void make_unreadable() {
    // The parameter is a const char*, so it is turned into a string to compare the text and not
    // the addresses.
    if (std::string(GetParam()) == "directory") {
      std::filesystem::create_directory(file_path());
    } else {
      std::filesystem::create_symlink("secrets.json", file_path());  // a loop
    }
  }
  void expect_untouched() {
    if (std::string(GetParam()) == "directory") {
      EXPECT_TRUE(std::filesystem::is_directory(file_path()));
    } else {
      // read_symlink looks at the link itself. A check that follows links would fail on the loop.
      EXPECT_EQ(std::filesystem::read_symlink(file_path()), "secrets.json");
    }
  }
};

TEST_P(UnreadableFile, SetFailsAsAStorageError) {
  make_unreadable();
  auto store = open();
  const auto r = store.set("device-token", secret("token-for-unreadable"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, ::testing::StartsWith("writing secrets file: "));
  EXPECT_TRUE(log.contains("secrets file cannot be read and is left in place", "error")) << log.all_text();
  expect_untouched();
  // The keychain is not written when the copy could not be.
  EXPECT_EQ(keychain->sets, 0);
}

TEST_P(UnreadableFile, DeleteLogsAnErrorNamingTheEntry) {
  make_unreadable();
  auto store = open();
  keychain->on_remove = Behaviour::Fails;  // the tombstone has to be written
  // remove() hands back no result, so the log line is the only place where the failure and the key
  // show up.
  store.remove("profile-password/p9");
  EXPECT_TRUE(log.contains("key=profile-password/p9", "error")) << log.all_text();
  expect_untouched();
}

INSTANTIATE_TEST_SUITE_P(Secrets, UnreadableFile, ::testing::Values("directory", "symlink_loop"),
                         [](const auto& row) { return std::string(row.param); });

TEST_F(SecretStoreTest, DeleteWhoseWriteFailsIsLoggedAsAnError) {
  kb_test::EnvOverride env("KESTRUN_BROADCASTER_SECRETS", "file");
  const std::string pw = secret("profile-pw-that-stays");
  put_file({{"profile-password/a", pw}});
  auto store = open();
  {
    // The store is opened before the seam and read after it, so the failing rename hits the delete
    // alone.
    util::ScopedFsOpsForTesting seam(failing_rename<ENOSPC>());
    store.remove("profile-password/a");
  }
  EXPECT_TRUE(log.contains("deleting a secret from the secrets file failed: ", "error")) << log.all_text();
  EXPECT_TRUE(log.contains("key=profile-password/a", "error"));
  // A delete that could not be written must not look done: the old file is still in place and the
  // secret is still returned.
  EXPECT_EQ(store.get("profile-password/a"), pw);
}

TEST_F(SecretStoreTest, SetWhoseWriteFailsReturnsTheError) {
  kb_test::EnvOverride env("KESTRUN_BROADCASTER_SECRETS", "file");
  auto store = open();
  const auto r = [&] {
    auto ops = util::default_fs_ops();
    // Here the data is written but cannot be flushed to disk. That has to count as a failed write,
    // since the secret might otherwise be lost after success was reported.
    ops.fsync = [](int) -> int {
      errno = EIO;
      return -1;
    };
    util::ScopedFsOpsForTesting seam(ops);
    return store.set("device-token", secret("token-never-written"));
  }();
  ASSERT_FALSE(r);
  // The store puts its own prefix before the system's text for the error code, so the EIO set
  // above has to come through unchanged.
  EXPECT_EQ(r.error().message, "writing secrets file: " + std::make_error_code(std::errc::io_error).message());
}

}  // namespace
