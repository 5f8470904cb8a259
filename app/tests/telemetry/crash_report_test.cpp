// Crash reports: the settings, and a program with reports on that crashes,
// is started again and posts to a loopback fake of the crash-report service.

#include "telemetry/report.hpp"
#include "telemetry/telemetry.hpp"

#include "support/child_process.hpp"
#include "support/fake_backend.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace telemetry = kestrun_broadcaster_app::telemetry;
using kb_test::FakeBackend;
using kb_test::ScriptedReply;

constexpr const char* kEnvelopePath = "/api/42/envelope/";

TEST(CrashSettings, ReportsAreOnOnlyWithAReadableDsn) {
  struct Case {
    std::optional<std::string> dsn;
    bool on;
    std::string url;
  };
  const std::vector<Case> cases{
      {std::nullopt, false, ""},
      {"", false, ""},
      {"   \t ", false, ""},
      {"not a dsn", false, ""},
      {"ftp://key@example.com/42", false, ""},
      {"https://example.com/42", false, ""},
      {"https://key@example.com/", false, ""},
      {"https://key@example.com:99999/42", false, ""},
      {std::string("https://key@example.com/4\xff"), false, ""},
      {"  https://key@example.com/42  ", true, "https://example.com/api/42/envelope/"},
      {"http://key:secret@127.0.0.1:9000/sub/path/7", true, "http://127.0.0.1:9000/sub/path/api/7/envelope/"},
      {"https://key@[::1]:8443/42", true, "https://[::1]:8443/api/42/envelope/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn.value_or("<unset>"));
    auto s = telemetry::settings_from(c.dsn, std::nullopt);
    ASSERT_EQ(s.has_value(), c.on);
    if (!c.on) continue;
    EXPECT_EQ(s->dsn.envelope_url(), c.url);
    EXPECT_EQ(s->dsn.public_key, "key");
  }
  EXPECT_EQ(telemetry::settings_from("  https://key@example.com/42  ", std::nullopt)->dsn.text,
            "https://key@example.com/42");
}

TEST(CrashSettings, TheEnvironmentIsTakenAsItIs) {
  const std::string dsn = "https://key@example.com/42";
  EXPECT_EQ(telemetry::settings_from(dsn, std::nullopt)->environment, "production");
  EXPECT_EQ(telemetry::settings_from(dsn, "")->environment, "");
  EXPECT_EQ(telemetry::settings_from(dsn, "staging ")->environment, "staging ");
  EXPECT_EQ(telemetry::settings_from(dsn, std::string("bad\xff"))->environment, "production");
}

// A spool of the probe's own, a fake service, and the probe's runs.
class CrashProbeTest : public ::testing::Test {
protected:
  std::map<std::string, std::optional<std::string>> env(bool reports) const {
    return {{"XDG_DATA_HOME", dir_.path().string()},
            {"KESTRUN_BROADCASTER_SENTRY_DSN",
             reports ? std::optional<std::string>("http://probe-key@127.0.0.1:" + std::to_string(port_) + "/42")
                     : std::nullopt},
            {"KESTRUN_BROADCASTER_ENV", std::string("staging")},
            // The sanitizers' own handlers stand aside, with and without reports alike.
            {"ASAN_OPTIONS", std::string("handle_segv=0:handle_abort=0:handle_sigill=0:handle_sigfpe=0:"
                                         "handle_sigbus=0:allow_user_segv_handler=1:detect_leaks=0")},
            {"UBSAN_OPTIONS", std::string("handle_segv=0:handle_abort=0:handle_sigill=0:handle_sigfpe=0")}};
  }
  kb_test::RunResult probe(const std::string& mode, bool reports,
                           std::optional<std::filesystem::path> home = std::nullopt) const {
    auto vars = env(reports);
    if (home) vars["HOME"] = home->string();
    return kb_test::run_program({KB_CRASH_PROBE, mode}, kb_test::environment_with(vars), std::nullopt,
                                std::chrono::seconds(20));
  }
  std::vector<std::string> spooled() const {
    std::vector<std::string> out;
    for (const auto& n : kb_test::names_in(spool())) {
      if (n.ends_with(".crash")) out.push_back(n);
    }
    return out;
  }
  std::filesystem::path spool() const { return dir_.path() / "com.kestrun.broadcaster" / "crash-reports"; }
  // The events posted so far.
  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : server_.requests_to(kEnvelopePath)) {
      const auto first = r.body.find('\n');
      const auto second = r.body.find('\n', first + 1);
      out.push_back(nlohmann::json::parse(r.body.substr(second + 1)));
    }
    return out;
  }

  kb_test::TempDir dir_;
  FakeBackend server_;
  int port_ = server_.port();
};

bool names_frame(const nlohmann::json& event, const std::string& function) {
  for (const auto& f : event["exception"]["values"][0]["stacktrace"]["frames"]) {
    if (f.contains("function") && f["function"].get<std::string>().find(function) != std::string::npos) return true;
  }
  return false;
}

TEST_F(CrashProbeTest, AWorkerThatCrashesDiesAsBeforeAndTheNextStartPostsOneReport) {
  struct Case {
    const char* mode;
    int signal;
    const char* type;
    const char* function;
  };
  const Case cases[] = {
      {"segv", SIGSEGV, "SIGSEGV", "kb_probe_null_write"},
      {"abort", SIGABRT, "SIGABRT", "kb_probe_abort"},
      {"throw", SIGABRT, "std::runtime_error", "kb_probe_throw"},
  };
  server_.script(kEnvelopePath, ScriptedReply{200, R"({"id":"x"})"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::size_t before = events().size();
    EXPECT_EQ(probe(c.mode, false).status, 128 + c.signal);
    EXPECT_TRUE(spooled().empty());
    EXPECT_EQ(probe(c.mode, true).status, 128 + c.signal);
    ASSERT_EQ(spooled().size(), 1u);
    EXPECT_EQ(server_.requests_to(kEnvelopePath).size(), before);

    EXPECT_EQ(probe("post", true).status, 0);
    const auto posted = events();
    ASSERT_EQ(posted.size(), before + 1);
    const auto& e = posted.back();
    EXPECT_EQ(e["level"], "fatal");
    EXPECT_EQ(e["release"], "kestrun-broadcaster@0.4.0+probe-sha");
    EXPECT_EQ(e["environment"], "staging");
    EXPECT_EQ(e["tags"]["os"], "linux");
    EXPECT_EQ(e["tags"]["radio"], "radio-x");
    EXPECT_EQ(e["exception"]["values"][0]["type"], c.type);
    EXPECT_EQ(e["threads"]["values"][0]["name"], "probe-worker");
    EXPECT_TRUE(names_frame(e, c.function)) << e.dump();
    const auto request = server_.requests_to(kEnvelopePath).back();
    EXPECT_EQ(request.header("content-type").value_or(""), "application/x-sentry-envelope");
    EXPECT_NE(request.header("x-sentry-auth").value_or("").find("sentry_key=probe-key"), std::string::npos);
    EXPECT_TRUE(spooled().empty());
  }
  const auto spool_mode = std::filesystem::status(spool()).permissions();
  EXPECT_EQ(spool_mode, std::filesystem::perms::owner_all);
}

TEST_F(CrashProbeTest, APathUnderTheHomeDirectoryIsSentFromTheTilde) {
  // The probe lies under this "home", so its frames name a path in it.
  const std::filesystem::path home = std::filesystem::path(KB_CRASH_PROBE).parent_path().parent_path();
  server_.script(kEnvelopePath, ScriptedReply{200, R"({"id":"x"})"});
  EXPECT_EQ(probe("segv", true, home).status, 128 + SIGSEGV);
  EXPECT_EQ(probe("post", true, home).status, 0);
  ASSERT_EQ(server_.requests_to(kEnvelopePath).size(), 1u);
  const std::string body = server_.requests_to(kEnvelopePath).back().body;
  EXPECT_EQ(body.find(home.string() + "/"), std::string::npos) << body;
  const auto tail = std::filesystem::relative(KB_CRASH_PROBE, home).string();
  bool seen = false;
  const auto posted = events();
  for (const auto& f : posted.back()["exception"]["values"][0]["stacktrace"]["frames"]) {
    if (f["package"] == "~/" + tail) seen = true;
  }
  EXPECT_TRUE(seen) << body;
}

TEST_F(CrashProbeTest, ACaughtExceptionIsPostedAtOnceAndTheProgramLivesOn) {
  server_.script(kEnvelopePath, ScriptedReply{200, R"({"id":"x"})"});
  const auto run = probe("caught", true);
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(run.output.ends_with("alive\n")) << run.output;
  const auto posted = events();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["level"], "error");
  EXPECT_EQ(posted[0]["exception"]["values"][0]["type"], "std::runtime_error");
  EXPECT_NE(posted[0]["exception"]["values"][0]["value"].get<std::string>().find("probe gave up"), std::string::npos);
  EXPECT_EQ(posted[0]["tags"]["radio"], "radio-x");
  EXPECT_TRUE(spooled().empty());
}

TEST_F(CrashProbeTest, ARefusedReportIsDroppedAndAnUnansweredOneKept) {
  ASSERT_EQ(probe("abort", true).status, 128 + SIGABRT);
  ASSERT_EQ(spooled().size(), 1u);

  server_.script(kEnvelopePath, ScriptedReply{503, ""});
  EXPECT_EQ(probe("post", true).status, 0);
  EXPECT_EQ(server_.requests_to(kEnvelopePath).size(), 1u);
  EXPECT_EQ(spooled().size(), 1u);

  server_.script(kEnvelopePath, ScriptedReply{429, ""});
  EXPECT_EQ(probe("post", true).status, 0);
  EXPECT_EQ(spooled().size(), 1u);

  server_.go_down();
  EXPECT_EQ(probe("post", true).status, 0);
  EXPECT_EQ(spooled().size(), 1u);
  server_.come_back();

  server_.script(kEnvelopePath, ScriptedReply{400, ""});
  EXPECT_EQ(probe("post", true).status, 0);
  EXPECT_EQ(server_.requests_to(kEnvelopePath).size(), 3u);
  EXPECT_TRUE(spooled().empty());
}

TEST_F(CrashProbeTest, AtMostTenReportsAreKept) {
  server_.script(kEnvelopePath, ScriptedReply{503, ""});
  ASSERT_EQ(probe("abort", true).status, 128 + SIGABRT);
  ASSERT_EQ(spooled().size(), 1u);
  const auto report = kb_test::read_file(spool() / spooled()[0]);
  std::filesystem::remove(spool() / spooled()[0]);
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) {
    names.push_back(std::to_string(1700000000 + i * 7) + "-1-1.crash");
    kb_test::write_file(spool() / names.back(), report);
  }
  EXPECT_EQ(probe("post", true).status, 0);
  // The two oldest went; the oldest left was posted first and refused for now.
  EXPECT_EQ(spooled(), std::vector<std::string>(names.begin() + 2, names.end()));
  const auto posted = server_.requests_to(kEnvelopePath);
  ASSERT_FALSE(posted.empty());
  EXPECT_NE(posted.back().body.find(R"("timestamp":)"), std::string::npos);
}

TEST(CrashReportForm, ASpooledReportReadsBack) {
  const std::string text = std::string(telemetry::kSpoolFirstLine) +
                           "release \"kestrun-broadcaster@0.4.0+abc\"\n"
                           "environment \"staging \"\n"
                           "tag [\"os\",\"linux\"]\n"
                           "time 1700000000\n"
                           "tag [\"radio\",\"r\\\"1\"]\n"
                           "signal 11\n"
                           "thread \"core-start\"\n"
                           "frames\n"
                           "/usr/bin/prog(_ZN3foo3barEv+0x1a)[0x5555]\n"
                           "/usr/bin/prog(+0x99)[0x6666]\n";
  auto r = telemetry::read_spooled(text);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->environment, "staging ");
  EXPECT_EQ(r->tags.at("radio"), "r\"1");
  EXPECT_EQ(r->type, "SIGSEGV");
  EXPECT_EQ(r->timestamp, 1700000000);
  ASSERT_EQ(r->frames.size(), 2u);
  const auto f = telemetry::parse_frame(r->frames[0]);
  EXPECT_EQ(f.function, "foo::bar()");
  EXPECT_EQ(f.module, "/usr/bin/prog");
  EXPECT_EQ(f.address, "0x5555");
  EXPECT_FALSE(telemetry::read_spooled("something else\n"));
  EXPECT_FALSE(telemetry::read_spooled(std::string(telemetry::kSpoolFirstLine) + "release \"x\"\nframes\n"));
}

TEST(CrashReportForm, PathsUnderTheHomeDirectoryNameNoUser) {
  struct Case {
    const char* home;
    const char* text;
    const char* sent;
  };
  const Case cases[] = {
      {"/home/ann", "/home/ann/bin/app(_ZN3foo3barEv+0x1a)[0x5555]", "~/bin/app(_ZN3foo3barEv+0x1a)[0x5555]"},
      {"/home/ann/", "/home/ann/bin/app(+0x99)[0x6666]", "~/bin/app(+0x99)[0x6666]"},
      {"/home/ann", "cannot open /home/ann/.config/x: denied", "cannot open ~/.config/x: denied"},
      {"/home/ann", "in /home/ann", "in ~"},
      {"/home/ann", "/home/anna/bin/app(+0x1)[0x2]", "/home/anna/bin/app(+0x1)[0x2]"},
      {"/home/ann", "/srv/home/ann/bin/app(+0x1)[0x2]", "/srv/home/ann/bin/app(+0x1)[0x2]"},
      {"/", "/usr/bin/prog(+0x99)[0x6666]", "/usr/bin/prog(+0x99)[0x6666]"},
      {"", "/usr/bin/prog(+0x99)[0x6666]", "/usr/bin/prog(+0x99)[0x6666]"},
      // After a scheme's slashes or repeated ones, still the home; inside
      // another path, never.
      {"/home/ann", "cannot open file:///home/ann/x.txt", "cannot open file://~/x.txt"},
      {"/home/ann", "//home/ann/bin/app(+0x1)[0x2]", "/~/bin/app(+0x1)[0x2]"},
      {"/home/ann", "at ///home/ann", "at //~"},
      {"/home/ann", "/srv//home/ann/bin/app(+0x1)[0x2]", "/srv//home/ann/bin/app(+0x1)[0x2]"},
      {"/home/ann", "file:///home/anna/x", "file:///home/anna/x"},
      {"/home/ann", "file:///home/ann/a and /home/ann/b", "file://~/a and ~/b"},
  };
  const auto check = [](const std::string& home, const std::string& text, const std::string& expected) {
    telemetry::Report r;
    r.frames = {text};
    r.value = text;
    r.tags["where"] = text;
    const auto sent = telemetry::without_home(r, home);
    EXPECT_EQ(sent.frames.at(0), expected) << home << " " << text;
    EXPECT_EQ(sent.value, expected);
    EXPECT_EQ(sent.tags.at("where"), expected);
  };
  for (const auto& c : cases) check(c.home, c.text, c.sent);

  // A home that is a link: its real path is mapped too.
  kb_test::TempDir dir;
  std::filesystem::create_directories(dir / "disk" / "users" / "ann");
  const std::string real = std::filesystem::canonical(dir / "disk" / "users" / "ann").string();
  const std::string link = (dir / "disk" / "home").string();
  std::filesystem::create_directory_symlink(real, link);
  for (const std::string& home : {link, link + "/"}) {
    check(home, real + "/bin/app(+0x1)[0x2]", "~/bin/app(+0x1)[0x2]");
    check(home, "open file://" + real + "/x and " + link + "/y", "open file://~/x and ~/y");
    check(home, real + "a/x", real + "a/x");
  }
}

}  // namespace
