// core-runner, the core without the window, as a process: one instance per
// data directory, a clean exit on a signal, the error text of a failed start.

#include "support/core_fixture.hpp"
#include "support/child_process.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <map>
#include <string>

namespace kb_core_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::vector<std::string> runner_env() {
  return kb_test::environment_with({{"KESTRUN_BACKEND_URL", kBackend},
                                    {"KESTRUN_BROADCASTER_SECRETS", "file"},
                                    {"KESTRUN_BROADCASTER_NO_INHIBIT", "1"},
                                    {"KESTRUN_BROADCASTER_DEV_INPUTS", "1"}});
}

// Every file of the directory with its content (the live snapshot mirror aside).
std::map<std::string, std::string> contents(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& name : kb_test::names_in(dir)) {
    if (name == "snapshot.json") continue;
    out[name] = fs::is_regular_file(dir / name) ? kb_test::read_file(dir / name) : "<not a file>";
  }
  return out;
}

// How long a runner may take to start or to end before the test gives up:
// a sanitizer build on a busy machine is slow, and no check here depends on
// the time (the exit codes tell a runner that ran out its seconds from one
// that stopped early).
constexpr auto kPatience = std::chrono::seconds(180);

TEST_F(CoreTest, ASecondRunnerOnOneDirectoryExitsWithTheLockErrorAndChangesNothing) {
  write_state(quiet_state());
  kb_test::TempDir logs;
  kb_test::ChildProcess first({KB_CORE_RUNNER, "--data-dir", dir_.path().string()},
                              {runner_env(), logs / "first.log", false, std::nullopt});
  ASSERT_TRUE(kb_test::eventually(
      [&] {
        return fs::exists(logs / "first.log") &&
               kb_test::read_file(logs / "first.log").find("state=Ok") != std::string::npos;
      },
      kPatience));
  const auto before = contents(dir_.path());

  kb_test::ChildProcess second({KB_CORE_RUNNER, "--data-dir", dir_.path().string(), "--seconds", "5"},
                               {runner_env(), logs / "second.log", false, std::nullopt});
  EXPECT_EQ(second.wait(kPatience), 1);
  const std::string said = kb_test::read_file(logs / "second.log");
  EXPECT_NE(said.find("another Kestrun Broadcaster instance is using " + dir_.path().string()), std::string::npos)
      << said;
  EXPECT_EQ(said.find("core started"), std::string::npos);
  EXPECT_EQ(contents(dir_.path()), before);

  ASSERT_EQ(kill(first.pid(), SIGTERM), 0);
  EXPECT_EQ(first.wait(kPatience), 0);
  EXPECT_NE(kb_test::read_file(logs / "first.log").find("core shutting down"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "snapshot.json"));
  // The lock went with the first: a new core starts at once.
  start();
}

TEST_F(CoreTest, TheRunnerStopsAfterItsSecondsAndOnSigint) {
  kb_test::TempDir logs;
  kb_test::ChildProcess timed({KB_CORE_RUNNER, "--data-dir", dir_.path().string(), "--seconds", "3"},
                              {runner_env(), logs / "timed.log", false, std::nullopt});
  EXPECT_EQ(timed.wait(kPatience), 0);
  kb_test::ChildProcess interrupted({KB_CORE_RUNNER, "--data-dir", dir_.path().string()},
                                    {runner_env(), logs / "int.log", false, std::nullopt});
  ASSERT_TRUE(kb_test::eventually(
      [&] {
        return fs::exists(logs / "int.log") &&
               kb_test::read_file(logs / "int.log").find("state=Ok") != std::string::npos;
      },
      kPatience));
  ASSERT_EQ(kill(interrupted.pid(), SIGINT), 0);
  EXPECT_EQ(interrupted.wait(kPatience), 0);
}

TEST_F(CoreTest, AFailedRunnerStartPrintsTheErrorAndExitsOne) {
  kb_test::TempDir logs;
  kb_test::write_file(dir_ / "bad.pem", "no certificate here");
  auto env = kb_test::environment_with({{"KESTRUN_BACKEND_URL", kBackend},
                                        {"KESTRUN_BROADCASTER_SECRETS", "file"},
                                        {"KESTRUN_BROADCASTER_EXTRA_CA", (dir_ / "bad.pem").string()}});
  kb_test::ChildProcess failing({KB_CORE_RUNNER, "--data-dir", dir_.path().string(), "--seconds", "5"},
                                {env, logs / "fail.log", false, std::nullopt});
  EXPECT_EQ(failing.wait(kPatience), 1);
  EXPECT_NE(kb_test::read_file(logs / "fail.log").find("extra CA"), std::string::npos);
}

}  // namespace
}  // namespace kb_core_test
