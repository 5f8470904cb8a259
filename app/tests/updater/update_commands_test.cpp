// "check_update" and "install_update" over the fake core, against a loopback
// update server, with keys made and packages signed by minisign itself.

#include "app/headless.hpp"
#include "shell/shell.hpp"
#include "commands/updater.hpp"
#include "updater/updater.hpp"

#include "support/child_process.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_broadcaster.hpp"
#include "support/test_support.hpp"

#include "api/error.hpp"
#include "json/codec.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace kb = kestrun_broadcaster_core;
namespace app = kestrun_broadcaster_app;
namespace upd = kestrun_broadcaster_app::updater;
using kb_test::FakeBackend;
using kb_test::FakeBroadcaster;
using kb_test::ScriptedReply;

constexpr const char* kManifestPath = "/broadcaster/latest.json";
constexpr const char* kPackagePath = "/packages/kestrun-broadcaster-app";

std::string base64_of(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// A minisign key pair without a password, made for the test.
struct SigningKey {
  std::filesystem::path secret;
  std::string public_setting;  // the build setting's form
};

SigningKey make_key(const kb_test::TempDir& dir, const std::string& name) {
  SigningKey k;
  k.secret = dir / (name + ".key");
  const auto pub = dir / (name + ".pub");
  auto made = kb_test::run_program({"minisign", "-G", "-W", "-f", "-p", pub.string(), "-s", k.secret.string()});
  if (made.status != 0) throw std::runtime_error("minisign -G failed");
  k.public_setting = base64_of(kb_test::read_file(pub));
  return k;
}

// The signature file of `package`, prehashed or (legacy) over the bytes.
std::string sign(const kb_test::TempDir& dir, const SigningKey& key, const std::string& package, bool legacy,
                 const std::string& comment = "kestrun-broadcaster 0.5.0") {
  const auto file = dir / "to-sign";
  std::filesystem::remove(file.string() + ".minisig");
  kb_test::write_file(file, package);
  std::vector<std::string> argv{"minisign", "-S", "-s", key.secret.string(), "-m", file.string(), "-t", comment};
  if (legacy) argv.push_back("-l");
  auto signed_ = kb_test::run_program(argv);
  if (signed_.status != 0) throw std::runtime_error("minisign -S failed");
  return kb_test::read_file(file.string() + ".minisig");
}

std::string manifest(const std::string& version, const std::string& url, const std::string& signature,
                     const std::string& extra = R"("notes":"Better meters.","pub_date":"2025-03-01T14:30:15.25+02:00",)") {
  return "{\"version\":\"" + version + "\"," + extra + "\"url\":\"" + url + "\",\"signature\":" +
         kb::json::to_text(signature) + "}";
}

struct Restarted {
  std::mutex mutex;
  std::optional<std::filesystem::path> program;
  kb::core::MaintenanceHold hold;
};

class UpdateCommandsTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto started = app::HeadlessApp::start([](std::string_view, std::string) -> kb::util::Result<void, std::string> {
      return {};
    });
    ASSERT_TRUE(started) << started.error();
    app_ = std::move(started).value();
    shell_ = std::make_shared<app::shell::Shell>(kb::api::CoreOptions{});
    app_->manage<app::shell::Shell>(shell_);
    key_ = make_key(dir_, "release");
    kb_test::write_file(dir_ / "program", "old program");
  }

  upd::Settings settings() const {
    upd::Settings s;
    s.endpoint = server_.url() + kManifestPath;
    s.public_key = key_.public_setting;
    s.target = dir_ / "program";
    s.current_version = "0.4.0";
    s.max_package = max_package_;
    return s;
  }
  std::string package_url() const { return server_.url() + kPackagePath; }

  // Serves `package` with its signature in a manifest of `version`.
  void publish(const std::string& version, const std::string& package, bool legacy = false) {
    server_.script(kPackagePath, ScriptedReply{200, package, "application/octet-stream"});
    server_.script(kManifestPath, ScriptedReply{200, manifest(version, package_url(), sign(dir_, key_, package, legacy))});
  }

  app::JsonResult check() {
    auto r = app_->runtime().spawn(app::commands::check_update(*app_, settings())).join();
    if (!r) return kb::util::err("task failed: " + r.error().description);
    return std::move(r).value();
  }

  kb::runtime::Task<app::JsonResult> start_install() {
    auto restarted = restarted_;
    return app_->runtime().spawn(app::commands::install_update(
        *app_, std::shared_ptr<kb::core::BroadcasterApi>(core_.clone()), settings(),
        [restarted](app::AppHandle&, const std::filesystem::path& program, kb::core::MaintenanceHold hold) {
          std::lock_guard guard(restarted->mutex);
          restarted->program = program;
          restarted->hold = std::move(hold);
        }));
  }
  // The error text of an install that failed. The limit is a give-up only: a
  // refused install answers as soon as its checks have run, which on a busy
  // machine took over 15 s.
  std::string install_error() {
    auto task = start_install();
    auto done = task.join_for(std::chrono::seconds(120));
    if (!done) return "unanswered";
    auto r = std::move(*done);
    if (!r) return "task failed: " + r.error().description;
    if (r.value()) return "answered " + r.value().value();
    return r.value().error();
  }
  bool restarted() {
    std::lock_guard guard(restarted_->mutex);
    return restarted_->program.has_value();
  }
  void on_air(bool busy, kb::api::Role role) {
    kb::api::Snapshot s;
    s.busy = busy;
    s.role = role;
    core_.set_snapshot(s);
  }

  kb_test::TempDir dir_;
  FakeBackend server_;
  FakeBroadcaster core_;
  std::unique_ptr<app::HeadlessApp> app_;
  std::shared_ptr<app::shell::Shell> shell_;
  SigningKey key_;
  std::size_t max_package_ = std::size_t{256} << 20;
  std::shared_ptr<Restarted> restarted_ = std::make_shared<Restarted>();
};

TEST_F(UpdateCommandsTest, ACheckedPackageIsInstalledAndTheProgramRestartsHoldingTheCore) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
    restarted_ = std::make_shared<Restarted>();
    core_.clear_calls();
    const std::string package = std::string("#!/bin/sh\necho new ") + (legacy ? "legacy" : "prehashed") + "\n";
    publish("0.5.0", package, legacy);
    kb_test::CapturedLog log;

    auto checked = check();
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked.value(),
              R"({"version":"0.5.0","currentVersion":"0.4.0","notes":"Better meters.","date":"2025-03-01 14:30:15.25 +02:00:00"})");
    EXPECT_TRUE(log.contains("update available: 0.4.0 -> 0.5.0", "info"));

    auto install = start_install();
    ASSERT_TRUE(kb_test::eventually([&] { return restarted(); }));
    EXPECT_EQ(*restarted_->program, dir_ / "program");
    EXPECT_EQ(kb_test::read_file(dir_ / "program"), package);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "program").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(log.contains("downloading update 0.5.0", "info"));
    EXPECT_TRUE(log.contains("installing update 0.5.0 (the app restarts)", "warning"));
    EXPECT_TRUE(shell_->quitting.load());
    EXPECT_FALSE(shell_->installing_update.load());
    // The reservation goes to the restart and is never given back here.
    EXPECT_EQ(core_.calls_of("reserve_maintenance").size(), 1u);
    EXPECT_TRUE(core_.calls_of("release_maintenance").empty());
    // The command never answers: nothing may come back in this time, which
    // proves nothing by itself.
    EXPECT_FALSE(install.join_for(std::chrono::milliseconds(100)).has_value());
    shell_->quitting.store(false);
    restarted_->hold.reset();
  }
}

TEST_F(UpdateCommandsTest, AnythingNotSignedByTheKeyIsRefusedAndTheHandleGoes) {
  const std::string package = "#!/bin/sh\necho new\n";
  const SigningKey other = make_key(dir_, "other");
  struct Case {
    const char* name;
    std::function<void()> serve;
  };
  std::vector<Case> cases{
      {"a changed byte in the package",
       [&] {
         publish("0.5.0", package);
         std::string changed = package;
         changed[3] ^= 1;
         server_.script(kPackagePath, ScriptedReply{200, changed, "application/octet-stream"});
       }},
      {"a changed byte in the signature",
       [&] {
         std::string sig = sign(dir_, key_, package, false);
         const auto line = sig.find('\n') + 1;
         sig[line + 20] = sig[line + 20] == 'A' ? 'B' : 'A';
         server_.script(kPackagePath, ScriptedReply{200, package, "application/octet-stream"});
         server_.script(kManifestPath, ScriptedReply{200, manifest("0.5.0", package_url(), sig)});
       }},
      {"a changed trusted comment",
       [&] {
         std::string sig = sign(dir_, key_, package, false);
         const auto at = sig.find("\ntrusted comment: ") + 18;
         sig.insert(at, "x");
         server_.script(kPackagePath, ScriptedReply{200, package, "application/octet-stream"});
         server_.script(kManifestPath, ScriptedReply{200, manifest("0.5.0", package_url(), sig)});
       }},
      {"another key",
       [&] {
         server_.script(kPackagePath, ScriptedReply{200, package, "application/octet-stream"});
         server_.script(kManifestPath,
                        ScriptedReply{200, manifest("0.5.0", package_url(), sign(dir_, other, package, false))});
       }},
      {"a legacy signature by another key",
       [&] {
         server_.script(kPackagePath, ScriptedReply{200, package, "application/octet-stream"});
         server_.script(kManifestPath,
                        ScriptedReply{200, manifest("0.5.0", package_url(), sign(dir_, other, package, true))});
       }},
      {"a package over the cap",
       [&] {
         max_package_ = package.size() - 1;
         publish("0.5.0", package);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    max_package_ = std::size_t{256} << 20;
    core_.clear_calls();
    c.serve();
    ASSERT_TRUE(check());
    const std::string failed = install_error();
    EXPECT_EQ(failed.rfind(R"({"code":"update_download_failed","detail":")", 0), 0u) << failed;
    EXPECT_EQ(kb_test::read_file(dir_ / "program"), "old program");
    EXPECT_TRUE(core_.calls_of("reserve_maintenance").empty());
    EXPECT_FALSE(shell_->installing_update.load());
    EXPECT_EQ(install_error(), R"({"code":"update_not_found","detail":"check for updates first"})");
  }
  EXPECT_FALSE(restarted());
}

TEST_F(UpdateCommandsTest, TheSignedVersionDecidesWhatIsOffered) {
  const std::string package = "#!/bin/sh\necho signed\n";
  struct Case {
    const char* name;
    std::string offered;  // the manifest's version
    std::string comment;  // the signature's trusted comment
    bool legacy;
    std::string checked;  // the check's answer, or its error
    bool installed;
  };
  const std::vector<Case> cases{
      {"an old release offered as a new one", "9.9.9", "kestrun-broadcaster 0.3.0", false,
       R"({"code":"update_check_failed","detail":"the signed version 0.3.0 differs from the offered 9.9.9"})", false},
      {"the same with a legacy signature", "9.9.9", "kestrun-broadcaster 0.3.0", true,
       R"({"code":"update_check_failed","detail":"the signed version 0.3.0 differs from the offered 9.9.9"})", false},
      {"an older release as it is", "0.3.0", "kestrun-broadcaster 0.3.0", false, "null", false},
      {"no version in the signature", "0.5.0", "timestamp:1740000000\tfile:kestrun-broadcaster-app", false,
       R"({"code":"update_check_failed","detail":"the signature names no release version"})", false},
      {"a version in another form", "0.5.0", "kestrun-broadcaster  0.5.0", false,
       R"({"code":"update_check_failed","detail":"the signature names no release version"})", false},
      {"the release's own version", "0.5.0", "kestrun-broadcaster 0.5.0", false,
       R"({"version":"0.5.0","currentVersion":"0.4.0","notes":"Better meters.","date":"2025-03-01 14:30:15.25 +02:00:00"})",
       true},
      {"a release named with its commit", "0.5.0+git.0123456789abcdef0123456789abcdef01234567", "kestrun-broadcaster 0.5.0+git.0123456789abcdef0123456789abcdef01234567", false,
       R"({"version":"0.5.0+git.0123456789abcdef0123456789abcdef01234567","currentVersion":"0.4.0","notes":"Better meters.","date":"2025-03-01 14:30:15.25 +02:00:00"})",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell_->take_pending_update();
    restarted_ = std::make_shared<Restarted>();
    kb_test::write_file(dir_ / "program", "old program");
    server_.script(kPackagePath, ScriptedReply{200, package, "application/octet-stream"});
    server_.script(kManifestPath,
                   ScriptedReply{200, manifest(c.offered, package_url(), sign(dir_, key_, package, c.legacy, c.comment))});

    auto checked = check();
    EXPECT_EQ(checked ? checked.value() : checked.error(), c.checked);
    if (c.installed) {
      auto install = start_install();
      // The download and the write may take a while on a busy machine.
      if (!kb_test::eventually([&] { return restarted(); }, std::chrono::seconds(60))) {
        auto done = install.join_for(std::chrono::seconds(1));
        FAIL() << "not installed: "
               << (!done ? std::string("unanswered")
                         : !*done ? (*done).error().description
                                  : ((*done).value() ? (*done).value().value() : (*done).value().error()));
      }
      EXPECT_EQ(kb_test::read_file(dir_ / "program"), package);
      shell_->quitting.store(false);
      restarted_->hold.reset();
    } else {
      EXPECT_EQ(install_error(), R"({"code":"update_not_found","detail":"check for updates first"})");
      EXPECT_EQ(kb_test::read_file(dir_ / "program"), "old program");
    }
  }
  // Only a release that is installed is downloaded.
  const auto installed = std::count_if(cases.begin(), cases.end(), [](const Case& c) { return c.installed; });
  EXPECT_EQ(server_.requests_to(kPackagePath).size(), static_cast<std::size_t>(installed));
}

TEST_F(UpdateCommandsTest, AHostileManifestIsRefusedWithItsTextsCleanedAndCut) {
  const std::string package = "#!/bin/sh\necho new\n";
  const std::string signature = sign(dir_, key_, package, false);
  const std::string huge(900'000, 'x');
  const std::string dated = R"("pub_date":"2025-03-01T14:30:15Z",)";
  struct Case {
    const char* name;
    std::string manifest;
    std::string detail;
  };
  const std::vector<Case> cases{
      {"a version forging a log line", manifest(R"(9.9.9-\n2026-01-01 [error] forged)", package_url(), signature),
       "invalid manifest: the version 9.9.9-2026-01-01 [error] forged is not a version"},
      {"a version with an escape sequence and a huge suffix",
       manifest(R"(9.9.9-\u001b[2J)" + huge, package_url(), signature),
       "invalid manifest: the version 9.9.9-[2J" + std::string(71, 'x') + "\u2026(899929 more) is not a version"},
      {"a date with control characters", manifest("0.5.0", package_url(), signature, R"("pub_date":"2025\r\n)" + huge + R"(",)"),
       "invalid manifest: the date 2025" + std::string(36, 'x') + " is not an RFC 3339 time"},
      {"a URL of another scheme, huge", manifest("0.5.0", R"(ftp://evil/\u001b[2J)" + huge, signature, dated),
       "invalid manifest: the package URL may not be used: ftp://evil/[2J" + std::string(186, 'x')},
      {"a URL that would end the request line",
       manifest("0.5.0", package_url() + R"(\r\nX-Injected: yes)", signature, dated),
       "invalid manifest: the package URL may not be used: " + package_url() + "X-Injected: yes"},
      {"a URL with a blank", manifest("0.5.0", package_url() + " x", signature, dated),
       "invalid manifest: the package URL may not be used: " + package_url() + " x"},
      {"a URL longer than any real one", manifest("0.5.0", package_url() + "?" + std::string(2048, 'q'), signature, dated),
       "invalid manifest: the package URL may not be used: " + (package_url() + "?" + std::string(2048, 'q')).substr(0, 200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell_->take_pending_update();
    server_.script(kManifestPath, ScriptedReply{200, c.manifest});
    kb_test::CapturedLog log;
    auto checked = check();
    ASSERT_FALSE(checked);
    const std::string answer = R"({"code":"update_check_failed","detail":)" + kb::json::to_text(c.detail) + "}";
    EXPECT_EQ(checked.error(), answer);
    EXPECT_TRUE(log.contains("update check failed: " + answer, "info"));
    EXPECT_FALSE(shell_->take_pending_update());
  }
  EXPECT_TRUE(server_.requests_to(kPackagePath).empty());
}

TEST(SignedVersion, APackageMustCarryTheOfferedVersionNewerThanTheRunningOne) {
  struct Case {
    const char* comment;
    const char* offered;
    const char* running;
    std::string refusal;  // empty: accepted
  };
  const Case cases[] = {
      {"kestrun-broadcaster 0.5.0", "0.5.0", "0.4.0", ""},
      {"kestrun-broadcaster 1.0.0", "1.0.0", "0.9.9", ""},
      {"kestrun-broadcaster 0.3.0", "9.9.9", "0.4.0", "the signed version 0.3.0 differs from the offered 9.9.9"},
      {"kestrun-broadcaster 0.5.0", "v0.5.0", "0.4.0", "the signed version 0.5.0 differs from the offered v0.5.0"},
      // Shown whole, however far into the suffix they differ.
      {"kestrun-broadcaster 0.5.0+git.0123456789abcdef0123456789abcdef01234567", "0.5.0+git.0123456789abcdef0123456789abcdef01234568", "0.4.0",
       "the signed version 0.5.0+git.0123456789abcdef0123456789abcdef01234567 differs from the offered 0.5.0+git.0123456789abcdef0123456789abcdef01234568"},
      {"kestrun-broadcaster 0.5.0+git.0123456789abcdef0123456789abcdef01234567", "0.5.0+git.0123456789abcdef0123456789abcdef01234567", "0.4.0", ""},
      {"kestrun-broadcaster 0.3.0", "0.3.0", "0.4.0", "the signed version 0.3.0 is not newer than the running 0.4.0"},
      {"kestrun-broadcaster 0.4.0", "0.4.0", "0.4.0", "the signed version 0.4.0 is not newer than the running 0.4.0"},
      {"kestrun-broadcaster", "0.5.0", "0.4.0", "the signature names no release version"},
      {"kestrun-broadcaster ", "0.5.0", "0.4.0", "the signature names no release version"},
      {"kestrun-broadcaster 0.5.0 nightly", "0.5.0", "0.4.0", "the signature names no release version"},
      {"kestrun-broadcaster not-a-version", "0.5.0", "0.4.0", "the signature names no release version"},
      {"Kestrun-Broadcaster 0.5.0", "0.5.0", "0.4.0", "the signature names no release version"},
      {"0.5.0", "0.5.0", "0.4.0", "the signature names no release version"},
  };
  for (const auto& c : cases) {
    const auto r = upd::check_signed_version(c.comment, c.offered, c.running);
    EXPECT_EQ(r ? std::string() : r.error(), c.refusal) << c.comment << " / " << c.offered;
  }
}

TEST_F(UpdateCommandsTest, RefusalsComeInTheirOrder) {
  const std::string package = "#!/bin/sh\necho new\n";
  struct Case {
    const char* name;
    bool busy;
    kb::api::Role role;
    bool checked;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"on air, before the slot is looked at", true, kb::api::Role::OnAir, false,
       R"({"code":"update_while_on_air","detail":"updates are never installed while on air"})"},
      {"on air with a handle", true, kb::api::Role::OnAir, true,
       R"({"code":"update_while_on_air","detail":"updates are never installed while on air"})"},
      {"in a handover", true, kb::api::Role::Standby, true,
       R"({"code":"update_while_transition","detail":"a handover involving this device is in progress"})"},
      {"no check yet", false, kb::api::Role::Standby, false,
       R"({"code":"update_not_found","detail":"check for updates first"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell_->take_pending_update();
    core_.clear_calls();
    publish("0.5.0", package);
    on_air(false, kb::api::Role::Standby);
    if (c.checked) {
      ASSERT_TRUE(check());
    }
    on_air(c.busy, c.role);
    EXPECT_EQ(install_error(), c.expected);
    EXPECT_FALSE(shell_->installing_update.load());
    EXPECT_TRUE(server_.requests_to(kPackagePath).empty());
    EXPECT_TRUE(core_.calls_of("reserve_maintenance").empty());
  }
  // A refusal before the slot keeps the handle.
  on_air(false, kb::api::Role::Standby);
  shell_->take_pending_update();
  ASSERT_TRUE(check());
  on_air(true, kb::api::Role::OnAir);
  (void)install_error();
  on_air(false, kb::api::Role::Standby);
  (void)start_install();
  EXPECT_TRUE(kb_test::eventually([&] { return restarted(); }));
}

TEST_F(UpdateCommandsTest, ChecksReplaceTheHandleOnlyWhenTheySucceed) {
  const std::string package = "#!/bin/sh\necho new\n";
  publish("0.5.0", package);
  ASSERT_TRUE(check());

  // A failed check keeps it.
  server_.script(kManifestPath, ScriptedReply{404, ""});
  {
    kb_test::CapturedLog log;
    auto failed = check();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), R"({"code":"update_check_failed","detail":"HTTP 404 Not Found"})");
    EXPECT_TRUE(log.contains(R"(update check failed: {"code":"update_check_failed","detail":"HTTP 404 Not Found"})",
                             "info"));
  }
  // A check that finds nothing newer empties it.
  publish("0.4.0", package);
  {
    kb_test::CapturedLog log;
    auto none = check();
    ASSERT_TRUE(none);
    EXPECT_EQ(none.value(), "null");
    EXPECT_TRUE(log.contains("no update available", "info"));
  }
  EXPECT_EQ(install_error(), R"({"code":"update_not_found","detail":"check for updates first"})");

  // Checks look neither at the core nor at an install under way.
  publish("0.5.0", package);
  on_air(true, kb::api::Role::OnAir);
  shell_->installing_update.store(true);
  EXPECT_TRUE(check());
  shell_->installing_update.store(false);
  on_air(false, kb::api::Role::Standby);
  (void)start_install();
  EXPECT_TRUE(kb_test::eventually([&] { return restarted(); }));
}

TEST_F(UpdateCommandsTest, OverlappingInstallsLetOneGoOn) {
  const std::string package = "#!/bin/sh\necho new\n";
  publish("0.5.0", package);
  ASSERT_TRUE(check());
  server_.hold(kPackagePath);
  auto first = start_install();
  ASSERT_TRUE(kb_test::eventually([&] { return server_.held(kPackagePath) == 1; }));
  ASSERT_TRUE(check());  // a new handle, for the second
  EXPECT_EQ(install_error(), R"({"code":"update_in_progress","detail":"an update is already being installed"})");
  server_.release(kPackagePath);
  EXPECT_TRUE(kb_test::eventually([&] { return restarted(); }));
  EXPECT_EQ(server_.requests_to(kPackagePath).size(), 1u);
}

TEST_F(UpdateCommandsTest, GoingOnAirDuringTheDownloadStopsTheInstallWithoutAReservation) {
  const std::string package = "#!/bin/sh\necho new\n";
  publish("0.5.0", package);
  ASSERT_TRUE(check());
  server_.hold(kPackagePath);
  auto install = start_install();
  ASSERT_TRUE(kb_test::eventually([&] { return server_.held(kPackagePath) == 1; }));
  on_air(true, kb::api::Role::OnAir);
  server_.release(kPackagePath);
  auto r = install.join();
  ASSERT_TRUE(r);
  ASSERT_FALSE(r.value());
  EXPECT_EQ(r.value().error(), R"({"code":"update_while_on_air","detail":"updates are never installed while on air"})");
  EXPECT_TRUE(core_.calls_of("release_maintenance").empty());
  EXPECT_EQ(kb_test::read_file(dir_ / "program"), "old program");
  EXPECT_FALSE(shell_->installing_update.load());
  on_air(false, kb::api::Role::Standby);
  EXPECT_EQ(install_error(), R"({"code":"update_not_found","detail":"check for updates first"})");
}

TEST_F(UpdateCommandsTest, ReservationAndInstallFailuresReleaseEverything) {
  const std::string package = "#!/bin/sh\necho new\n";
  publish("0.5.0", package);

  ASSERT_TRUE(check());
  core_.fail("reserve_maintenance", kb::api::CoreError::maintenance());
  EXPECT_EQ(install_error(), R"({"code":"update_in_progress","detail":"an update is already being installed"})");

  ASSERT_TRUE(check());
  core_.fail("reserve_maintenance", kb::api::CoreError::other("the state is locked"));
  const std::string other = install_error();
  EXPECT_EQ(other.rfind(R"({"code":"update_install_failed","detail":")", 0), 0u) << other;
  core_.succeed("reserve_maintenance");

  // The target's folder is a file: the write fails, the hold goes.
  ASSERT_TRUE(check());
  std::filesystem::remove(dir_ / "program");
  std::filesystem::create_directory(dir_ / "program");
  const std::string failed = install_error();
  EXPECT_EQ(failed.rfind(R"({"code":"update_install_failed","detail":")", 0), 0u) << failed;
  EXPECT_EQ(core_.calls_of("release_maintenance").size(), 1u);
  EXPECT_FALSE(shell_->installing_update.load());
  EXPECT_FALSE(shell_->quitting.load());
  EXPECT_FALSE(restarted());
}

TEST(UpdateDate, RendersInTheGivenOffset) {
  struct Case {
    const char* text;
    const char* rendered;
  };
  const Case cases[] = {
      {"2025-03-01T09:05:00Z", "2025-03-01 9:05:00.0 +00:00:00"},
      {"2025-03-01T14:30:15.25+02:00", "2025-03-01 14:30:15.25 +02:00:00"},
      {"2025-03-01t14:30:15.000000001-05:30", "2025-03-01 14:30:15.000000001 -05:30:00"},
      {"0099-12-31 00:00:00.5z", "0099-12-31 0:00:00.5 +00:00:00"},
      {"2024-02-29T23:59:59.1234567891-00:00", "2024-02-29 23:59:59.123456789 +00:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = kb::util::parse_rfc3339(c.text);
    ASSERT_TRUE(t);
    EXPECT_EQ(app::commands::render_date(*t), c.rendered);
  }
  for (const char* bad : {"2025-02-29T00:00:00Z", "2025-03-01T24:00:00Z", "2025-03-01T23:59:60Z", "2025-03-01T10:00:00",
                          "2025-03-01T10:00:00.Z", "2025-03-01T10:00:00+0200", "2025-3-01T10:00:00Z",
                          "2025-03-01T10:00:00Z ", "2025-03-01T10:00:00+24:00"}) {
    EXPECT_FALSE(kb::util::parse_rfc3339(bad)) << bad;
  }
}

TEST(UpdateInfoJson, KeepsAbsentValuesAsNull) {
  upd::UpdateHandle h;
  h.version = "0.5.0";
  h.current_version = "0.4.0";
  EXPECT_EQ(app::commands::to_json(app::commands::info_of(h)), R"({"version":"0.5.0","currentVersion":"0.4.0","notes":null,"date":null})");
}

}  // namespace
