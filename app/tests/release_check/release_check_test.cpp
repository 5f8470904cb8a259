// The release check against a recording loopback release site.
#include "app/errors.hpp"
#include "release_check/release_check.hpp"
#include "headless_support/services_app.hpp"

#include "support/fake_backend.hpp"
#include "support/test_support.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace app = kestrun_broadcaster_app;
namespace rc = kestrun_broadcaster_app::release_check;
using namespace std::chrono_literals;

// Used twice for the same place: the constructor below adds it to the site's address for the check
// to ask, and the tests script replies under it. It starts with a slash because the two parts are
// joined as they stand.
const std::string kManifestPath = "/latest.json";

// The base already ends in a slash (the built-in manifest address is the base plus "latest.json"),
// so the rest is given without a leading one: "en" and not "/en".
std::string release_page(const std::string& rest) { return std::string(rc::base_url()) + rest; }

// Both arguments are pasted in as raw JSON text. An escape such as \n written in a raw string
// therefore reaches the manifest reader as an escape, and the url map has to be a complete object.
// With no map the member is left out: "0.4.0" alone gives {"version":"0.4.0"}.
std::string manifest_with(const std::string& version, const std::string& url_map = "") {
  std::string body = R"({"version":")" + version + R"(")";
  if (!url_map.empty()) body += R"(,"url":)" + url_map;
  return body + "}";
}

// One release site, one application with its empty notice, and the check
// pointed at the site.
class ReleaseCheckSite : public ::testing::Test {
protected:
  // Reads site_ while setting up env_, which works because members are initialised in the order
  // they are declared, not in the order written here.
  ReleaseCheckSite() : env_("KESTRUN_BROADCASTER_RELEASE_URL", site_.url() + kManifestPath) {
    // A fresh state for each test: a notice held over from another test would keep the same
    // release from being announced again.
    recording_.app().manage(std::make_shared<rc::ReleaseState>());
  }

  // Runs the command on the application's runtime and blocks until it ends, so the fixture the
  // coroutine points to outlives it. There are two results, one inside the other: the join's own,
  // expected to succeed here, and the command's, which is handed back for the test to judge.
  kestrun_broadcaster_core::util::Result<std::string, std::string> check_command() {
    auto task = recording_.app().runtime().spawn(
        [this]() -> asio::awaitable<app::JsonResult> { co_return co_await rc::check_release(recording_.app()); });
    auto done = task.join();
    EXPECT_TRUE(done);
    return std::move(done).value();
  }

  // The order of these four matters. The site has to exist before the variable can hold its
  // address, and destruction runs backwards, so the application goes first, while the log, the
  // variable and the site it may still use are there.
  kb_test::FakeBackend site_;
  kb_test::EnvOverride env_;
  kb_test::CapturedLog log_;
  kb_services_test::RecordingApp recording_;
};

TEST(ReleaseVersion, NoticeForTheRunningVersion) {
  // The expected texts in these tests spell out 0.4.0 as the running version. When the version is
  // raised, this fails first and shows why the others do.
  ASSERT_EQ(rc::running_version(), "0.4.0");
  struct Case {
    const char* version;
    bool newer;
  };
  // What the rows fix: small v's in front are dropped, however many, but a capital V makes the
  // text unreadable; blanks around it do no harm; the suffix does not count, so 0.4.0-rc.1 is no
  // newer than 0.4.0 while 0.4.1-beta is. 18446744073709551616 is 2^64, one more than 64 unsigned
  // bits hold, and it gives no notice instead of wrapping to 0.
  for (const Case& c : {Case{"0.5.0", true}, Case{"0.4.1-beta", true}, Case{"0.4.0-rc.1", false}, Case{"v0.5", true},
                        Case{"vv1.0.0", true}, Case{"V1.0.0", false}, Case{"0.4.0.9", false}, Case{"0.04.1", true},
                        Case{"1.x", false}, Case{"", false}, Case{" 0.5.0 ", true}, Case{"0.3.9", false},
                        Case{"1.", false}, Case{"1..2", false}, Case{".1", false}, Case{"0.5.0.", true},
                        Case{"18446744073709551616", false},
                        Case{"0.5.0+git.0123456789abcdef0123456789abcdef01234567", true},
                        Case{"0.4.0+git.0123456789abcdef0123456789abcdef01234567", false}}) {
    rc::Latest latest{c.version, {}};
    auto notice = rc::notice_for(latest, "0.4.0");
    EXPECT_EQ(notice.has_value(), c.newer) << '"' << c.version << '"';
    if (notice) {
      EXPECT_EQ(notice->version, c.version);  // untouched, blanks kept
      EXPECT_EQ(notice->current_version, "0.4.0");
    }
  }
  // The reading behind two of the rows above: 04 counts as 4, so 0.04.1 is one patch above 0.4.0,
  // and a missing third number counts as 0.
  EXPECT_EQ(rc::parse("0.04.1"), (kestrun_broadcaster_core::util::Version{0, 4, 1}));
  EXPECT_EQ(rc::parse("v0.5"), (kestrun_broadcaster_core::util::Version{0, 5, 0}));
}

TEST(ReleaseVersion, OnlyReleaseSitePagesStayInTheNotice) {
  ASSERT_EQ(rc::base_url().size(), 31u);
  // Two entries stay and two go. "es" is on another host, and "fr" has the right host but plain
  // http. "de" is the bare base with nothing after it, which still counts as a page of the site. A
  // refused page drops its own entry only, not the notice.
  rc::Latest latest{"1.0.0",
                    {{"en", release_page("en/download")},
                     {"es", "https://example.org/es"},
                     {"de", std::string(rc::base_url())},
                     {"fr", "http://" + std::string(rc::site_host()) + "/fr"}}};
  auto notice = rc::notice_for(latest, "0.4.0");
  ASSERT_TRUE(notice);
  // Compared as exact text, so the order is part of the promise: "de" comes out before "en"
  // although "en" was given first.
  EXPECT_EQ(rc::to_json(*notice), R"({"version":"1.0.0","currentVersion":"0.4.0","url":{"de":")" +
                                      std::string(rc::base_url()) + R"(","en":")" + release_page("en/download") +
                                      R"("}})");
  // No map at all: an empty one.
  auto bare = rc::read_manifest(R"({"version":"1.0.0","other":[1]})");
  // The unknown member "other" is skipped, even with an array for its value. A later manifest may
  // add members without breaking this reader.
  ASSERT_TRUE(bare);
  EXPECT_EQ(rc::to_json(*rc::notice_for(bare.value(), "0.4.0")),
            R"({"version":"1.0.0","currentVersion":"0.4.0","url":{}})");
}

TEST(ReleaseVersion, ManifestReaderRefusals) {
  // Each body has one thing wrong: no version, a member given twice (at the top or inside the
  // map), a null map, a second document after the first, a value of the wrong type, or an array at
  // the top. A map that is absent is accepted, as the test above shows; one that is null is not.
  for (const char* body : {R"({"url":{}})", R"({"version":"1.0.0","version":"2.0.0"})",
                           R"({"version":"1.0.0","url":null})", R"({"version":"1.0.0"} {"version":"2.0.0"})",
                           R"({"version":1})", R"({"version":"1.0.0","url":{"en":3}})", R"(["1.0.0"])",
                           R"({"version":"1.0.0","url":{"en":"a","en":"b"}})"}) {
    EXPECT_FALSE(rc::read_manifest(body)) << body;
  }
  // Blanks and line ends around the document are fine, so the refusal of the two documents above
  // is about the second document and not about the space before it.
  EXPECT_TRUE(rc::read_manifest(" {\"version\":\"1.0.0\"}\n "));
}

TEST(ReleaseVersion, EnvironmentDecidesTheManifestUrl) {
  struct Case {
    // Without a value the variable is unset, which is a different case from set but empty, though
    // both lead to the built-in address.
    std::optional<std::string> value;
    // Without a value the check is off and there is no address to ask.
    std::optional<std::string> url;
  };
  const std::string builtin(rc::builtin_manifest_url());
  EXPECT_EQ(builtin, std::string(rc::base_url()) + "latest.json");
  // Blanks are trimmed first, then the word is compared exactly: " off " turns the check off, but
  // "OFF" is taken for an address. Text that is nothing but blanks counts as unset.
  for (const Case& c : {Case{std::nullopt, builtin}, Case{"off", std::nullopt}, Case{" off ", std::nullopt},
                        Case{"OFF", "OFF"}, Case{"   ", builtin}, Case{"", builtin},
                        Case{" http://127.0.0.1:1/m.json ", "http://127.0.0.1:1/m.json"}}) {
    // Set anew on each pass, with source_url called after it: the answer has to follow the
    // variable at the time of the call, not one read at program start.
    kb_test::EnvOverride env("KESTRUN_BROADCASTER_RELEASE_URL", c.value);
    EXPECT_EQ(rc::source_url(), c.url) << c.value.value_or("<unset>");
  }
}

TEST_F(ReleaseCheckSite, TheSameNoticeIsAnnouncedOnce) {
  site_.script(kManifestPath, {200, manifest_with("0.5.0", R"({"en":")" + release_page("en") + R"("})")});
  const std::string expected =
      R"({"version":"0.5.0","currentVersion":"0.4.0","url":{"en":")" + release_page("en") + R"("}})";
  // The second pass gets the same reply as the first, because the caller wants an answer each
  // time. Only the event and the log line are held back for a notice that is already known.
  for (int i = 0; i < 2; ++i) {
    auto reply = check_command();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply.value(), expected);
  }
  EXPECT_EQ(recording_.events_named("release-available").size(), 1u);
  // Counted by hand, since a search for the text would pass just as well with the line logged
  // twice.
  int announced = 0;
  for (const auto& line : log_.lines()) {
    if (line.message == "release check: 0.5.0 is available (running 0.4.0)") ++announced;
  }
  EXPECT_EQ(announced, 1);
  EXPECT_EQ(rc::get_release_notice(recording_.app()).value(), expected);

  // The same version with another page: announced again.
  site_.script(kManifestPath, {200, manifest_with("0.5.0", R"({"es":")" + release_page("es") + R"("})")});
  // The version is still 0.5.0 and only the map differs, so the held notice has to be compared as
  // a whole. Comparing versions alone would leave the window with the old page.
  ASSERT_TRUE(check_command());
  auto events = recording_.events_named("release-available");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[1].payload.find(release_page("es")), std::string::npos);

  // An older manifest afterwards leaves the held notice.
  site_.script(kManifestPath, {200, manifest_with("0.3.0")});
  auto older = check_command();
  ASSERT_TRUE(older);
  // The reply speaks for this check alone and says "null", while the held notice below still names
  // 0.5.0. Code that reads one must not expect it to match the other.
  EXPECT_EQ(older.value(), "null");
  EXPECT_TRUE(log_.contains("release check: 0.4.0 is the latest", "info"));
  EXPECT_EQ(rc::get_release_notice(recording_.app()).value(), events[1].payload);
  EXPECT_EQ(recording_.events_named("release-available").size(), 2u);
}

TEST_F(ReleaseCheckSite, AHostileVersionIsNoNewerRelease) {
  // A suffix that would forge log lines, carry control characters or fill
  // the log, or a number padded to fill it: the version is unreadable, so no
  // notice comes of it.
  const std::string page = R"({"en":")" + release_page("en") + R"("})";
  // The raw strings hold JSON escapes, which the manifest reader turns into a real line break and
  // a real escape character. The two long versions stay below 1,048,576 bytes, the size that the
  // oversized body in the failure test goes past, so here it is the version that is refused and
  // not the body.
  for (const std::string& version :
       {std::string(R"(9.9.9-\n2026-01-01 [error] forged)"), std::string(R"(9.9.9-\u001b[2J)"),
        "9.9.9-" + std::string(900'000, 'z'), std::string(900'000, '0') + "9.9.9"}) {
    site_.script(kManifestPath, {200, manifest_with(version, page)});
    auto reply = check_command();
    // An unreadable version is no failure of the command: it succeeds with "null", just as for a
    // release that is not newer.
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply.value(), "null") << version.substr(0, 40);
  }
  EXPECT_TRUE(recording_.events_named("release-available").empty());
  EXPECT_EQ(rc::get_release_notice(recording_.app()).value(), "null");
  // Looks through the whole log, not just the check's own lines: no piece of the version may
  // appear, and no line may grow with it.
  for (const auto& line : log_.lines()) {
    EXPECT_EQ(line.message.find("9.9.9"), std::string::npos) << line.message.substr(0, 80);
    EXPECT_LT(line.message.size(), 300u);
  }
}

TEST_F(ReleaseCheckSite, AVersionWithALongBuildSuffixIsANewerReleaseShownCleaned) {
  // The suffix is not read, so it may hold a direction mark: the window and
  // the log get the version without it.
  const std::string commit = "+git.0123456789abcdef0123456789abcdef01234567";
  // The mark is written as a JSON escape inside a raw string, so it travels as six plain
  // characters and becomes the mark only when the manifest is read.
  site_.script(kManifestPath, {200, manifest_with(R"(0.5.0-a\u202eb)" + commit)});
  // Only the mark is gone: a, mark, b becomes "ab", and the build suffix after it is kept in full.
  // The reply, the event and the log line all have to show this same text.
  const std::string expected = R"({"version":"0.5.0-ab)" + commit + R"(","currentVersion":"0.4.0","url":{}})";
  auto reply = check_command();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply.value(), expected);
  auto events = recording_.events_named("release-available");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, expected);
  EXPECT_TRUE(log_.contains("release check: 0.5.0-ab" + commit + " is available (running 0.4.0)", "info"));
}

TEST_F(ReleaseCheckSite, RequestCarriesTheUserAgent) {
  // The site offers the running version, so no notice comes of it, but the request is made all the
  // same.
  site_.script(kManifestPath, {200, manifest_with("0.4.0")});
  ASSERT_TRUE(check_command());
  const auto requests = site_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, kManifestPath);
  EXPECT_EQ(requests[0].header("user-agent"), "KestrunBroadcaster/0.4.0 (linux)");
}

TEST_F(ReleaseCheckSite, FailuresRejectTheCommandAndKeepTheNotice) {
  struct Case {
    kb_test::ScriptedReply reply;
    std::string detail;
  };
  // The last two would be readable manifests for 0.9.0, a newer release, if the reader stopped at
  // the end of the object or had no size limit. The padding alone is 1,048,576 + 16 characters, so
  // the body is past 1 MiB before the rest is counted.
  const Case cases[] = {
      {{404, "gone", "text/plain"}, "HTTP 404 Not Found"},
      {{200, manifest_with("0.9.0") + " 1"}, "error decoding response body"},
      {{200, R"({"version":"0.9.0","pad":")" + std::string((1u << 20) + 16, 'x') + R"("})"},
       "error decoding response body"},
  };
  for (const Case& c : cases) {
    site_.script(kManifestPath, c.reply);
    auto reply = check_command();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), R"({"code":"update_check_failed","detail":")" + c.detail + R"("})");
    // A failed check is logged as info: being offline is no error of the application.
    EXPECT_TRUE(log_.contains("release check failed: " + c.detail, "info"));
  }
  EXPECT_EQ(rc::get_release_notice(recording_.app()).value(), "null");
  EXPECT_TRUE(recording_.events().empty());

  // Laid over the fixture's own setting until the end of the test. Asking by command while the
  // check is off is a rejection, whereas the periodic check merely logs that it is off.
  kb_test::EnvOverride off("KESTRUN_BROADCASTER_RELEASE_URL", " off ");
  auto reply = check_command();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), R"({"code":"update_check_failed","detail":"release check is off"})");
}

TEST_F(ReleaseCheckSite, ASilentSiteFailsAfterFifteenSeconds) {
  site_.hold(kManifestPath);
  const auto started = std::chrono::steady_clock::now();
  auto reply = check_command();
  const auto took = std::chrono::steady_clock::now() - started;
  // Let go before the assertions: a failed ASSERT leaves the test at once, and the site would
  // still be holding the request.
  site_.release(kManifestPath);
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().find("Timeout"), std::string::npos) << reply.error();
  // Only the lower bound is checked, since a busy machine can add to the time. The wait is real,
  // so this test takes at least 15 seconds.
  EXPECT_GE(took, 15s);
}

TEST_F(ReleaseCheckSite, PeriodicCheckWaitsFromTheEndOfEachCheck) {
  // Each reply takes 300 ms; the interval is 300 ms after the check ends.
  site_.script(kManifestPath, {200, manifest_with("0.4.0"), "application/json", 300ms});
  // Taken before the spawn, so the first gap can come out too long but not too short.
  const auto started = std::chrono::steady_clock::now();
  rc::spawn(recording_.app(), rc::Waits{200ms, 300ms});
  ASSERT_TRUE(kb_test::eventually([&] { return site_.requests().size() >= 3; }, 60s));
  const auto requests = site_.requests();
  std::vector<std::chrono::steady_clock::time_point> seen;
  for (std::size_t i = 0; i < 3; ++i) seen.push_back(requests[i].received_at);
  EXPECT_GE(seen[0] - started, 200ms);
  // From the start of one request to the next, as the server saw them: the
  // reply's 300 ms plus the interval. Lower bounds only: a busy machine makes
  // the gaps longer, never shorter.
  EXPECT_GE(seen[1] - seen[0], 600ms);
  // With an interval counted from the start of a check, a reply of 300 ms would use it up and the
  // gap would be near 300 ms. 600 ms is reached only when the wait begins after the reply.
  EXPECT_GE(seen[2] - seen[1], 600ms);
}

TEST(ReleaseCheckOff, SpawnLogsWhyNothingStarts) {
  kb_test::CapturedLog log;
  kb_test::FakeBackend site;
  kb_test::EnvOverride env("KESTRUN_BROADCASTER_RELEASE_URL", "off");
  kb_services_test::RecordingApp recording;
  rc::spawn(recording.app(), rc::Waits{0ms, 10ms});
  // Looked for without waiting, so spawn has to log the line before it returns.
  EXPECT_TRUE(log.contains("release check: off", "info"));
}

// The desktop's default handler for https is a test entry that writes down
// the URI it was given.
class ReleasePageOpener : public ::testing::Test {
protected:
  // GIO finds handlers through these directories. The two homes belong to the test, and the
  // system-wide lists point at an empty directory, so a browser installed on the machine can
  // neither open a page nor hide that no handler is set.
  void SetUp() override {
    config_ = dir_ / "config";
    data_ = dir_ / "data";
    std::filesystem::create_directories(config_);
    std::filesystem::create_directories(data_ / "applications");
    std::filesystem::create_directories(dir_ / "none");
    setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    setenv("XDG_DATA_HOME", data_.c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (dir_ / "none").c_str(), 1);
    setenv("XDG_DATA_DIRS", (dir_ / "none").c_str(), 1);
    recording_.app().manage(std::make_shared<rc::ReleaseState>());
  }

  // Three files make the chain: mimeapps.list names the entry for https, the entry runs the script
  // with the URI in place of %u, and the script writes it down. It writes to a second name and
  // then renames, so once the file "opened" exists it holds the whole URI.
  void install_handler() {
    const auto script = dir_ / "opener.sh";
    kb_test::write_file(script, "#!/bin/sh\nprintf '%s' \"$1\" > \"" + (dir_ / "opened.tmp").string() +
                                    "\" && mv \"" + (dir_ / "opened.tmp").string() + "\" \"" + opened().string() +
                                    "\"\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    kb_test::write_file(data_ / "applications" / "kbtest-opener.desktop",
                        "[Desktop Entry]\nType=Application\nName=Test opener\nExec=" + script.string() +
                            " %u\nMimeType=x-scheme-handler/https;\n");
    kb_test::write_file(config_ / "mimeapps.list",
                        "[Default Applications]\nx-scheme-handler/https=kbtest-opener.desktop\n");
  }

  std::filesystem::path opened() const { return dir_ / "opened"; }

  kb_test::TempDir dir_;
  std::filesystem::path config_;
  std::filesystem::path data_;
  kb_services_test::RecordingApp recording_;
};

TEST_F(ReleasePageOpener, OpensReleaseSitePagesOnly) {
  install_handler();
  const std::string host(rc::site_host());
  const std::string refused = R"({"code":"invalid_input","detail":"not a )" + host + R"( page"})";
  ASSERT_EQ(refused.size() - std::string(R"({"code":"invalid_input","detail":""})").size(), 33u);
  std::string upper = host;
  // toupper is undefined for negative values, and a plain char can be negative, hence the step
  // through unsigned char.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The last one begins with the right host but goes on, so comparing only the start of the
  // address would let it through. The host in capitals is refused too: it has to match letter for
  // letter.
  for (const std::string& url : {"http://" + host + "/en", "https://" + upper + "/en", std::string("https://example.org/"),
                                 "https://" + host + ".example.org/"}) {
    auto reply = rc::open_release_page(recording_.app(), url);
    ASSERT_FALSE(reply) << url;
    EXPECT_EQ(reply.error(), refused);
  }
  // The query and the fragment have to reach the handler unchanged, so the page is compared in
  // full further down.
  const std::string page = release_page("en/download?from=app#top");
  auto reply = rc::open_release_page(recording_.app(), page);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply.value(), "null");
  // The handler is a process of its own and may still be running when the command has answered.
  ASSERT_TRUE(kb_test::eventually([&] { return std::filesystem::exists(opened()); }));
  EXPECT_EQ(kb_test::read_file(opened()), page);
}

TEST_F(ReleasePageOpener, NoHandlerGivesGiosText) {
  GError* error = nullptr;
  // GIO is asked directly first, because its message depends on its version and the language in
  // use. The two calls use different pages, which works as long as the message does not name the
  // page.
  ASSERT_FALSE(g_app_info_launch_default_for_uri(release_page("x").c_str(), nullptr, &error));
  const std::string gio_text = error->message;
  g_error_free(error);
  auto reply = rc::open_release_page(recording_.app(), release_page("en"));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), kestrun_broadcaster_app::shell_error_json("open_failed", gio_text));
  EXPECT_FALSE(std::filesystem::exists(opened()));
}

}  // namespace
