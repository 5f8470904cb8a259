// Server profiles: every field's cleaning and rejection, ids, the password in
// the secret store.

#include "support/core_fixture.hpp"
#include "support/standalone_support.hpp"

#include "core/core.hpp"
#include "secrets/keyring.hpp"
#include "secrets/secret_store.hpp"
#include "support/dbus_session.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>

namespace kb_core_test {
namespace {

using kb::api::ServerKind;
using kb::api::ServerProfile;
using kb::core::normalize_profile;

// Passes the check as it stands, so in the tables below the one edit of a case is what causes the
// refusal or the change. It has no id, so saving it makes a new profile.
ServerProfile base() {
  ServerProfile p;
  p.host = "radio.example";
  p.port = 8000;
  p.mount = "/live";
  return p;
}

// One bad edit and the exact message it must give.
struct Rejected {
  const char* name;
  std::function<void(ServerProfile&)> edit;
  // Compared in full, since this is the text a user is shown.
  const char* message;
};

// Covers the check by itself, without a core or a store.
TEST(ProfileCheck, EveryRejectedFieldHasItsMessage) {
  const std::vector<Rejected> cases = {
      {"host empty", [](auto& p) { p.host = "  "; }, "host: a server name or IP address"},
      {"host with space", [](auto& p) { p.host = "my host"; }, "host: a server name or IP address"},
      {"host with at", [](auto& p) { p.host = "user@host"; }, "host: a server name or IP address"},
      {"host with no-break space", [](auto& p) { p.host = "a\u00a0b"; }, "host: a server name or IP address"},
      {"host too long", [](auto& p) { p.host = std::string(254, 'a'); }, "host: a server name or IP address"},
      {"scheme in capitals kept", [](auto& p) { p.host = "HTTP://radio.example/live"; },
       "host: a server name or IP address"},
      {"host with backslash", [](auto& p) { p.host = "a\\b"; }, "host: a server name or IP address"},
      {"https with port and path", [](auto& p) { p.host = "https://radio.example:8443/live"; },
       "host: put the port in its own field"},
      {"host with port", [](auto& p) { p.host = "radio.example:8000"; }, "host: put the port in its own field"},
      {"port 0", [](auto& p) { p.port = 0; }, "port: 1-65535 (Shoutcast also uses the next port)"},
      {"shoutcast1 on 65535", [](auto& p) { p.kind = ServerKind::Shoutcast1; p.port = 65535; },
       "port: 1-65535 (Shoutcast also uses the next port)"},
      {"shoutcast2 on 65535", [](auto& p) { p.kind = ServerKind::Shoutcast2; p.port = 65535; },
       "port: 1-65535 (Shoutcast also uses the next port)"},
      {"mount empty", [](auto& p) { p.mount = " "; }, "mount: required for Icecast, e.g. /live"},
      {"mount slash", [](auto& p) { p.mount = "/"; }, "mount: required for Icecast, e.g. /live"},
      {"mount with space", [](auto& p) { p.mount = "/my live"; }, "mount: no spaces, ? or #"},
      {"mount with query", [](auto& p) { p.mount = "/live?x"; }, "mount: no spaces, ? or #"},
      {"mount with hash", [](auto& p) { p.mount = "/live#x"; }, "mount: no spaces, ? or #"},
      {"username with colon", [](auto& p) { p.username = "a:b"; }, "username: no ':' or line breaks"},
      {"username with line feed", [](auto& p) { p.username = "a\nb"; }, "username: no ':' or line breaks"},
      {"stream id 0", [](auto& p) { p.kind = ServerKind::Shoutcast2; p.stream_id = 0; }, "stream id: 1 or more"},
      {"bitrate 33", [](auto& p) { p.bitrate = 33; },
       "bitrate: one of 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320 kbps"},
      {"listen url ftp", [](auto& p) { p.listen_url = "ftp://x/live"; }, "listen URL: http:// or https://"},
      {"listen url scheme only", [](auto& p) { p.listen_url = "https://"; }, "listen URL: http:// or https://"},
      {"listen url with user", [](auto& p) { p.listen_url = "http://u:pw@host/live"; },
       "listen URL: no user name or password in it"},
      {"listen url with space", [](auto& p) { p.listen_url = "http://host/my live"; }, "listen URL: no spaces"},
      // Longer than any real one: refused, since the server matches it as written.
      {"mount too long", [](auto& p) { p.mount = std::string(200, 'm'); }, "mount: at most 200 characters"},
      {"username too long", [](auto& p) { p.username = std::string(101, 'u'); }, "username: at most 100 characters"},
      {"format too long", [](auto& p) { p.format = std::string(33, 'f'); }, "format: at most 32 characters, no line breaks"},
      {"format with line feed", [](auto& p) { p.format = "mp3\nx"; }, "format: at most 32 characters, no line breaks"},
      {"listen url too long", [](auto& p) { p.listen_url = "http://host/" + std::string(989, 'l'); },
       "listen URL: at most 1000 characters"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so no edit carries over to the next.
    ServerProfile p = base();
    c.edit(p);
    auto r = normalize_profile(p);
    // Ends the test at a case that is wrongly accepted, because r.error() may not be read on a
    // success.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidInput) << c.name;
    EXPECT_EQ(r.error().detail().value_or(""), c.message) << c.name;
  }
}

// An edit that is allowed but untidy, with a check of what is left after cleaning.
struct Cleaned {
  const char* name;
  std::function<void(ServerProfile&)> edit;
  // Gets the profile after normalize_profile has worked on it.
  std::function<void(const ServerProfile&)> check;
};

TEST(ProfileCheck, AcceptedFieldsAreCleaned) {
  // Some rules depend on the kind of server: a colon in the username is refused for Icecast but
  // kept for Shoutcast, and port 65535 is open to Icecast. Free text is shortened where a mount
  // would be refused: a genre of 150 letters and a line feed comes out as 100 letters.
  const std::vector<Cleaned> cases = {
      {"icecast scheme and path dropped", [](auto& p) { p.host = " icecast://radio.example/live?x "; },
       [](const auto& p) { EXPECT_EQ(p.host, "radio.example"); }},
      {"bracketed ipv6", [](auto& p) { p.host = "[::1]"; }, [](const auto& p) { EXPECT_EQ(p.host, "::1"); }},
      {"mount gets its slash", [](auto& p) { p.mount = " live "; }, [](const auto& p) { EXPECT_EQ(p.mount, "/live"); }},
      {"blank username is source", [](auto& p) { p.username = "   "; },
       [](const auto& p) { EXPECT_EQ(p.username, "source"); }},
      {"shoutcast username only cleaned", [](auto& p) { p.kind = ServerKind::Shoutcast1; p.username = " a:b\n "; },
       [](const auto& p) { EXPECT_EQ(p.username, "a:b"); }},
      {"shoutcast2 stream id and name",
       [](auto& p) { p.kind = ServerKind::Shoutcast2; p.stream_id.reset(); p.name = ""; p.port = 9000; },
       [](const auto& p) {
         // A missing stream id becomes 1, whereas an explicit 0 is refused in the table above.
         EXPECT_EQ(p.stream_id, 1u);
         // An empty name is built from the cleaned fields: host and port, and for Shoutcast 2 the
         // stream id too, hence "radio.example:9000 #1".
         EXPECT_EQ(p.name, "radio.example:9000 #1");
       }},
      {"shoutcast1 name", [](auto& p) { p.kind = ServerKind::Shoutcast1; p.name = ""; },
       [](const auto& p) { EXPECT_EQ(p.name, "radio.example:8000"); }},
      {"icecast name", [](auto& p) { p.name = " "; }, [](const auto& p) { EXPECT_EQ(p.name, "radio.example/live"); }},
      {"icecast on 65535", [](auto& p) { p.port = 65535; }, [](const auto& p) { EXPECT_EQ(p.port, 65535); }},
      {"format lowered", [](auto& p) { p.format = "MP3 "; }, [](const auto& p) { EXPECT_EQ(p.format, "mp3"); }},
      {"format empty", [](auto& p) { p.format = ""; }, [](const auto& p) { EXPECT_EQ(p.format, "mp3"); }},
      {"format other", [](auto& p) { p.format = "OGG"; }, [](const auto& p) { EXPECT_EQ(p.format, "ogg"); }},
      {"bitrate 320", [](auto& p) { p.bitrate = 320; }, [](const auto& p) { EXPECT_EQ(p.bitrate, 320u); }},
      {"genre cut", [](auto& p) { p.genre.assign(150, 'g'); p.genre += '\n'; },
       [](const auto& p) { EXPECT_EQ(p.genre, std::string(100, 'g')); }},
      {"listen url blank", [](auto& p) { p.listen_url = "  "; },
       [](const auto& p) { EXPECT_FALSE(p.listen_url.has_value()); }},
      {"listen url trimmed", [](auto& p) { p.listen_url = " https://x.example/live "; },
       [](const auto& p) { EXPECT_EQ(p.listen_url, "https://x.example/live"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProfile p = base();
    c.edit(p);
    auto r = normalize_profile(p);
    ASSERT_TRUE(r) << r.error().debug();
    // The check looks at p and not at r: the cleaning is done in place, and the result only tells
    // whether it succeeded.
    c.check(p);
  }
}

TEST(ProfileIds, AreRandomVersionFourUuids) {
  // The fixed 4 is the version and [89ab] the variant of a random UUID. The 32 hex digits and 4
  // hyphens make the 36 characters that a later test counts.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = kb::core::new_profile_id();
    ASSERT_TRUE(id);
    EXPECT_TRUE(std::regex_match(*id, form)) << *id;
    seen.insert(*id);
  }
  // A set drops repeats, so 64 entries mean that no two ids were alike.
  EXPECT_EQ(seen.size(), 64u);
}

// The fingerprint has to change whenever something an output depends on changes, and must stay the
// same otherwise, or outputs would be restarted for nothing.
TEST(ProfileFingerprint, TextMovedBetweenFieldsChangesIt) {
  ServerProfile a = base();
  a.genre = "ab";
  a.url = "c";
  ServerProfile b = a;
  b.genre = "a";
  b.url = "bc";
  // Joined without a separator, "ab" and "c" would give the same "abc" as "a" and "bc". The
  // fingerprint must keep the fields apart.
  EXPECT_NE(kb::core::profile_fingerprint(a, "pw", 44100), kb::core::profile_fingerprint(b, "pw", 44100));
  EXPECT_EQ(kb::core::profile_fingerprint(a, "pw", 44100), kb::core::profile_fingerprint(a, "pw", 44100));
  // The password counts too, so that a new one is noticed although it is not a field of the
  // profile.
  EXPECT_NE(kb::core::profile_fingerprint(a, "pw", 44100), kb::core::profile_fingerprint(a, "pw2", 44100));
  // So does the sample rate, with the profile and the password unchanged.
  EXPECT_NE(kb::core::profile_fingerprint(a, "pw", 44100), kb::core::profile_fingerprint(a, "pw", 48000));
  b = a;
  b.listen_url = "";
  // A listen URL that is not set and one that is set but empty are told apart.
  EXPECT_NE(kb::core::profile_fingerprint(a, "", 44100), kb::core::profile_fingerprint(b, "", 44100));
}

class ProfilesTest : public CoreTest {
protected:
  // Opens a second store on the same directory, so the answer comes from what was stored and not
  // from the core's memory. An empty result means that no password is kept under this id.
  std::optional<std::string> stored_password(const std::string& id) {
    auto store = kb::secrets::SecretStore::open(dir_.path());
    return store.get(std::string(kb::secrets::kProfilePasswordPrefix) + id);
  }
};

// The password argument has three meanings: no value keeps the stored one, an empty text removes
// it, and another text replaces it. After the first two kinds of save the core's own copy is
// checked as well, since it must not drift from the store.
TEST_F(ProfilesTest, APasswordIsKeptRemovedAndReplaced) {
  kb_test::CapturedLog log;
  auto& b = start();
  auto saved = b.save_profile(base(), std::string("first-secret"));
  ASSERT_TRUE(saved) << saved.error().debug();
  const std::string id = saved->id;
  EXPECT_EQ(stored_password(id), "first-secret");

  ServerProfile edited = *saved;
  edited.genre = "jazz";
  ASSERT_TRUE(b.save_profile(edited, std::nullopt));
  // An edit of another field, saved without a password, has not cost the profile its password.
  EXPECT_EQ(stored_password(id), "first-secret");
  {
    auto st = core().state.lock();
    EXPECT_EQ(st->profile_passwords.at(id), "first-secret");
  }
  ASSERT_TRUE(b.save_profile(edited, std::string("second-secret")));
  EXPECT_EQ(stored_password(id), "second-secret");
  // Not the same as std::nullopt: an empty text is an order to remove.
  ASSERT_TRUE(b.save_profile(edited, std::string()));
  EXPECT_EQ(stored_password(id), std::nullopt);
  {
    auto st = core().state.lock();
    // The entry itself has to go, not just its text.
    EXPECT_EQ(st->profile_passwords.count(id), 0u);
  }

  auto bad = b.save_profile(edited, std::string("line\nbreak"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().detail().value_or(""), "the password cannot contain line breaks");

  // Counted in characters: a thousand two-byte ones are kept, one more is not.
  std::string longest;
  // Each round adds two bytes that make one character, so the result is 2,000 bytes long but 1,000
  // characters. A limit counted in bytes would refuse it.
  for (int i = 0; i < 1000; ++i) longest += "\xC3\xA9";
  ASSERT_TRUE(b.save_profile(edited, longest));
  EXPECT_EQ(stored_password(id), longest);
  auto too_long = b.save_profile(edited, longest + "x");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().detail().value_or(""), "the password is too long (at most 1000 characters)");
  // The refused save has left the earlier password untouched.
  EXPECT_EQ(stored_password(id), longest);

  // Looked for after both saves, so a leak at any step so far would show.
  EXPECT_EQ(log.all_text().find("first-secret"), std::string::npos);
  EXPECT_EQ(log.all_text().find("second-secret"), std::string::npos);
  EXPECT_TRUE(log.contains("profile saved", "info"));
}

TEST_F(ProfilesTest, SavedProfilesKeepTheirPlaceAndNewOnesGetAnId) {
  auto& b = start();
  ServerProfile one = base();
  // An id that comes with the profile is kept, even for a profile not yet in the list.
  one.id = "first";
  ServerProfile two = base();
  two.mount = "/two";
  ASSERT_TRUE(b.save_profile(one, std::nullopt));
  auto second = b.save_profile(two, std::nullopt);
  ASSERT_TRUE(second);
  // The length of a UUID with its hyphens.
  EXPECT_EQ(second->id.size(), 36u);
  one.genre = "rock";
  // The id is already listed, so this replaces that entry where it stands. Were it removed and
  // added again, it would come second.
  ASSERT_TRUE(b.save_profile(one, std::nullopt));
  auto list = b.list_profiles();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "first");
  EXPECT_EQ(list[0].genre, "rock");
  EXPECT_EQ(list[1].id, second->id);

  ServerProfile bad_id = base();
  // The id becomes one part of the keychain account, in which slashes separate the parts.
  bad_id.id = "no/slash";
  auto r = b.save_profile(bad_id, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail().value_or(""), "invalid profile id");
  // Made only of allowed characters, so its length is what gets it refused.
  bad_id.id = std::string(65, 'a');
  EXPECT_FALSE(b.save_profile(bad_id, std::nullopt));

  // Deleting an unknown id is an error, not a silent success.
  auto gone = b.delete_profile("nobody");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().detail().value_or(""), "unknown profile");
  ASSERT_TRUE(b.delete_profile("first"));
  EXPECT_EQ(b.list_profiles().size(), 1u);
  // Stored in "state.json" too.
  EXPECT_EQ(kb_test::read_file(dir_ / "state.json").find("\"first\""), std::string::npos);
  EXPECT_NE(kb_test::read_file(dir_ / "state.json").find(second->id), std::string::npos);
}

// The limit must be tested before anything is stored; otherwise a refused profile would leave a
// password that no listed profile owns and nobody could delete.
TEST_F(ProfilesTest, TheListHoldsAtMostSixtyFourAndARefusedOneLeavesNothingBehind) {
  auto& b = start();
  for (std::size_t i = 0; i < kb::api::kMaxProfiles; ++i) {
    ServerProfile p = base();
    p.id = "p" + std::to_string(i);
    ASSERT_TRUE(b.save_profile(p, std::nullopt)) << i;
  }
  ServerProfile extra = base();
  extra.id = "extra";
  // The two rounds take different paths: the first brings its own id, the second would need a new
  // one. The order matters, because clearing the id in the second round lasts until it is set
  // again below.
  for (const bool with_id : {true, false}) {
    SCOPED_TRACE(with_id ? "its own id" : "a new id");
    if (!with_id) extra.id.clear();
    auto r = b.save_profile(extra, std::string("pw-extra-51c2"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CoreError::invalid_input("at most 64 server profiles; delete one to add another"));
    // A new id is made only for a profile that is kept: the password is
    // nowhere in the store, under whatever id.
    EXPECT_EQ(stored_password("extra"), std::nullopt);
    // A missing file is fine, as no password may have been written at all. It fails only if the
    // file is there and contains the password.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "secrets.json") &&
                 kb_test::read_file(dir_ / "secrets.json").find("pw-extra") != std::string::npos);
    auto st = core().state.lock();
    // Goes through the values and not the keys, since an id made in the second round would be
    // unknown here.
    for (const auto& [id, password] : st->profile_passwords) EXPECT_NE(password, "pw-extra-51c2") << id;
  }
  EXPECT_EQ(b.list_profiles().size(), kb::api::kMaxProfiles);

  // A profile already listed is still edited, and a place given up is taken.
  ServerProfile edited = b.list_profiles().back();
  edited.genre = "news";
  // The list is full, but an edit adds no entry, so the limit does not apply to it.
  ASSERT_TRUE(b.save_profile(edited, std::string("pw-edited")));
  EXPECT_EQ(b.list_profiles().back().genre, "news");
  ASSERT_TRUE(b.delete_profile("p0"));
  extra.id = "extra";
  ASSERT_TRUE(b.save_profile(extra, std::nullopt));
  // The new profile goes to the end and does not take the place that p0 had.
  EXPECT_EQ(b.list_profiles().back().id, "extra");
  EXPECT_EQ(b.list_profiles().size(), kb::api::kMaxProfiles);
}

// The password is stored before the profile is listed. If that fails the whole save fails, and no
// profile appears that would go on air without its password.
TEST_F(ProfilesTest, AStoreThatCannotWriteFailsTheSaveAndStoresNothing) {
  auto& b = start();
  std::filesystem::remove(dir_ / "secrets.json");
  // A directory with something in it stands where the file belongs, so a file can neither be
  // written there nor be moved over it. It is set up after the start, so that the failure falls on
  // the save.
  std::filesystem::create_directories(dir_ / "secrets.json" / "inside");
  ServerProfile p = base();
  p.id = "blocked";
  auto r = b.save_profile(p, std::string("pw-that-cannot-be-written"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Storage);
  EXPECT_TRUE(b.list_profiles().empty());
  auto st = core().state.lock();
  // The core's copy must not hold a password that the store does not have.
  EXPECT_EQ(st->profile_passwords.count("blocked"), 0u);
}

}  // namespace
}  // namespace kb_core_test

namespace kb_core_test {
namespace {

// The password in the desktop keychain, under its account for this data directory.
TEST_F(ProfilesTest, APasswordGoesToTheKeychainUnderItsAccount) {
  // Fetched before the start, so that the service is there when the core looks for a keychain.
  auto& service = kb_test::SecretService::shared();
  // With the variable absent the choice of store is left to the core.
  kb_test::EnvOverride automatic("KESTRUN_BROADCASTER_SECRETS", std::nullopt);
  kb_test::CapturedLog log;
  auto& b = start();
  // A warning at the start would make the lookups below hard to judge, so the test ends here and
  // prints the log.
  ASSERT_FALSE(b.snapshot().warnings.size() > 0) << log.all_text();
  ServerProfile p = base();
  p.id = "keyed";
  ASSERT_TRUE(b.save_profile(p, std::string("keychain-secret")));
  // The account joins the profile id with a part derived from the data directory, so the same id
  // under two directories gives two separate entries.
  const std::string account = "profile-password/keyed/" + kb::secrets::account_namespace(dir_.path());
  EXPECT_EQ(service.lookup(std::string(kb::secrets::kKeychainService), account), "keychain-secret");
  ASSERT_TRUE(b.delete_profile("keyed"));
  // Deleting a profile takes its password out of the keychain too; otherwise it would stay there
  // with nothing left that refers to it.
  EXPECT_EQ(service.lookup(std::string(kb::secrets::kKeychainService), account), std::nullopt);
  EXPECT_EQ(log.all_text().find("keychain-secret"), std::string::npos);
}

}  // namespace
}  // namespace kb_core_test
