// The real program with crash reports on, on a desktop of the test's own:
// killed by SIGSEGV it leaves a report that its next start posts.

#include "support/child_process.hpp"
#include "support/display.hpp"
#include "support/fake_backend.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

class AppCrashTest : public ::testing::Test {
protected:
  std::unique_ptr<kb_test::ChildProcess> start_program(std::optional<std::string> dsn = std::nullopt) {
    if (!dsn) dsn = "  http://app-key@127.0.0.1:" + std::to_string(service_.port()) + "/7 ";
    kb_test::ChildProcess::Options o;
    o.env = desktop_.env({{"KESTRUN_BACKEND_URL", std::string("http://127.0.0.1:9")},
                          {"PULSE_SERVER", (desktop_.dir() / "no-pulse").string()},
                          {"KESTRUN_BROADCASTER_SENTRY_DSN", *dsn},
                          // A sanitizer build's own handler stands aside for ours.
                          {"ASAN_OPTIONS", std::string("handle_segv=0:allow_user_segv_handler=1:detect_leaks=0")}});
    o.output = desktop_.dir() / "app.out";
    return std::make_unique<kb_test::ChildProcess>(
        std::vector<std::string>{std::string(KB_BUILD_DIR) + "/app/kestrun-broadcaster-app", "--minimized"},
        std::move(o));
  }
  std::filesystem::path spool() const { return desktop_.data_home() / "com.kestrun.broadcaster" / "crash-reports"; }
  std::size_t spooled() const {
    std::size_t n = 0;
    for (const auto& name : kb_test::names_in(spool())) n += name.ends_with(".crash") ? 1 : 0;
    return n;
  }
  std::filesystem::path log() const {
    return desktop_.data_home() / "com.kestrun.broadcaster" / "logs" / "broadcaster.log";
  }
  bool started(std::chrono::milliseconds limit) const {
    return kb_test::eventually(
        [&] { return std::filesystem::exists(log()) && kb_test::read_file(log()).find("core ") != std::string::npos; },
        limit);
  }

  kb_test::DisplaySession desktop_;
  kb_test::FakeBackend service_;
};

TEST_F(AppCrashTest, AProgramKilledBySegvLeavesAReportItsNextStartPosts) {
  service_.script("/api/7/envelope/", kb_test::ScriptedReply{200, R"({"id":"x"})"});
  auto first = start_program();
  ASSERT_TRUE(started(60s));
  EXPECT_NE(kb_test::read_file(log()).find("crash_reports=true"), std::string::npos);
  ASSERT_EQ(::kill(first->pid(), SIGSEGV), 0);
  EXPECT_EQ(first->wait(20s), 128 + SIGSEGV);
  ASSERT_EQ(spooled(), 1u);
  EXPECT_TRUE(service_.requests_to("/api/7/envelope/").empty());

  auto second = start_program();
  ASSERT_TRUE(kb_test::eventually([&] { return !service_.requests_to("/api/7/envelope/").empty(); }, 60s));
  const auto body = service_.requests_to("/api/7/envelope/")[0].body;
  const auto event = nlohmann::json::parse(body.substr(body.find('\n', body.find('\n') + 1) + 1));
  EXPECT_EQ(event["exception"]["values"][0]["type"], "SIGSEGV");
  EXPECT_EQ(event["environment"], "production");
  EXPECT_EQ(event["tags"]["os"], "linux");
  EXPECT_EQ(event["release"].get<std::string>().rfind("kestrun-broadcaster@0.4.0+", 0), 0u);
  EXPECT_TRUE(kb_test::eventually([&] { return spooled() == 0; }));
  second->stop();
}

TEST_F(AppCrashTest, ABlankDsnLeavesReportsOff) {
  auto program = start_program(std::string("   "));
  ASSERT_TRUE(started(60s));
  EXPECT_NE(kb_test::read_file(log()).find("crash_reports=false"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(spool()));
  program->stop();
}

}  // namespace
