// Temporary files that writers killed before their rename leave in the data
// directory: which ones the start removes, and which it must leave alone.

#include "util/atomic_write.hpp"

#include "support/child_process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace util = kestrun_broadcaster_core::util;
using namespace std::chrono_literals;

// A process id that no process has now: a child that has ended and been reaped.
pid_t dead_pid() {
  kb_test::ChildProcess::Options options;
  kb_test::ChildProcess child({"true"}, std::move(options));
  const pid_t pid = child.pid();
  EXPECT_EQ(child.wait(10s), 0);
  return pid;
}

// Another running copy of this program: a child forked from the test that
// waits to be killed.
class TwinProcess {
public:
  TwinProcess() {
    pid_ = ::fork();
    if (pid_ == 0) {
      for (;;) ::pause();
    }
  }
  ~TwinProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

private:
  pid_t pid_ = -1;
};

TEST(StaleTempFiles, OnlyTheExactFormOfAWriterThatIsGoneIsRemoved) {
  kb_test::TempDir dir;
  kb_test::CapturedLog log;
  const pid_t dead = dead_pid();
  TwinProcess twin;
  ASSERT_GT(twin.pid(), 0);
  kb_test::ChildProcess::Options options;
  kb_test::ChildProcess stranger({"sleep", "60"}, std::move(options));
  // Until its exec the child is still a copy of this program.
  const auto exe_of = [](pid_t pid) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  };
  ASSERT_TRUE(kb_test::eventually([&] { return exe_of(stranger.pid()).filename() == "sleep"; }));
  const std::string own = std::to_string(::getpid());
  const std::string gone = std::to_string(dead);

  const std::vector<std::string> removed{
      ".state.json." + gone + ".tmp",
      ".secrets.json." + gone + ".tmp",
      ".cloud-secrets.json." + gone + ".tmp",
      // A live process that is not this program took the id over.
      ".state.json." + std::to_string(stranger.pid()) + ".tmp",
  };
  const std::vector<std::string> kept{
      ".state.json." + std::to_string(twin.pid()) + ".tmp",
      ".state.json." + own + ".tmp",
      "state.json." + gone + ".tmp",
      ".state.json." + gone + ".tmp.bak",
      ".state.json." + gone + ".tmpx",
      ".state.json.0" + gone + ".tmp",
      ".state.json." + gone + "x.tmp",
      ".." + gone + ".tmp",
      "." + gone + ".tmp",
      ".state.json.tmp",
      "state.json",
      "secrets.json",
  };
  for (const auto& name : removed) kb_test::write_file(dir / name, "{\"device-token\":\"left-behind\"}");
  for (const auto& name : kept) kb_test::write_file(dir / name, "{}");
  // The exact form, but a folder and a link: neither is a file we wrote.
  std::filesystem::create_directory(dir / (".snapshot.json." + gone + ".tmp"));
  std::filesystem::create_symlink(dir / "secrets.json", dir / (".usage.json." + gone + ".tmp"));

  util::remove_stale_temp_files(dir.path());

  for (const auto& name : removed) {
    EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
    EXPECT_TRUE(log.contains("stale temporary file removed file=" + name, "info")) << name << "\n" << log.all_text();
  }
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
  EXPECT_TRUE(std::filesystem::is_directory(dir / (".snapshot.json." + gone + ".tmp")));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / (".usage.json." + gone + ".tmp")));
  EXPECT_TRUE(std::filesystem::exists(dir / "secrets.json"));
  EXPECT_FALSE(log.contains("left-behind"));
}

TEST(StaleTempFiles, TheOwnerIsReadFromTheExactNameOnly) {
  struct Case {
    const char* name;
    std::optional<pid_t> owner;
  };
  const Case cases[] = {
      {".state.json.4242.tmp", 4242},
      {".a.1.tmp", 1},
      {".state.json.tmp", std::nullopt},
      {".state.json.0.tmp", std::nullopt},
      {".state.json.-5.tmp", std::nullopt},
      {".state.json.99999999999999999999.tmp", std::nullopt},
      {"..7.tmp", std::nullopt},
      {".7.tmp", std::nullopt},
      {"state.json.7.tmp", std::nullopt},
      {".state.json.7.TMP", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(util::atomic_temp_owner(c.name), c.owner) << c.name;
}

TEST(StaleTempFiles, AMissingDirectoryIsNothingToDo) {
  kb_test::TempDir dir;
  util::remove_stale_temp_files(dir / "not-there");
  EXPECT_FALSE(std::filesystem::exists(dir / "not-there"));
}

}  // namespace
