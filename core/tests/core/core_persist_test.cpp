// Saving "state.json": a failing save is reported once, retried by the
// publisher about once a second and recovered from; an unreadable file found
// at start is never written over; a save cut off at any moment leaves a file
// holding one whole saved state.

#include "support/core_fixture.hpp"
#include "core/backend_loop_testing.hpp"
#include "core/snapshot_testing.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kb_core_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Instant = kb::core::Instant;

std::size_t count_lines(const kb_test::CapturedLog& log, std::string_view text, std::string_view level) {
  std::size_t n = 0;
  for (const auto& line : log.lines()) {
    if (line.level == level && line.message.find(text) != std::string::npos) ++n;
  }
  return n;
}

// A directory where "state.json" should be: no save can replace it.
void block_with_directory(const fs::path& path) {
  fs::remove_all(path);
  fs::create_directories(path / "inner");
  kb_test::write_file(path / "inner" / "keep.txt", "keep");
}

class CorePersist : public CoreTest {};

TEST_F(CorePersist, AFailingSaveIsReportedOnceRetriedAboutEverySecondAndRecovers) {
  // The heartbeat loop takes its wake-ups; the seam counts them.
  kb::core::HeartbeatPaceForTesting pace;
  write_state(quiet_state());
  start();
  kb_test::CapturedLog log;
  block_with_directory(dir_ / "state.json");

  auto failed = core().persist();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), CoreError::Kind::Storage);
  EXPECT_EQ(failed.error().detail()->rfind("saving the state failed: ", 0), 0u) << failed.error().debug();
  EXPECT_TRUE(kb_test::eventually([&] { return broadcaster_->snapshots().borrow()->last_error == failed.error(); }))
      << "the storage error is published";

  // The publisher retries: each failure restarts the clock. Its passes are
  // the measure, not the wall clock: each pass waits at least 100 ms, so a
  // retry comes within 11 passes of the failure before it, and 35 passes hold
  // three retries however slow the machine is; retrying every few seconds, or
  // not at all, leaves fewer.
  std::set<Instant> failures;
  const auto from = kb::core::publisher_passes_for_testing();
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  while (kb::core::publisher_passes_for_testing() < from + 35 && std::chrono::steady_clock::now() < give_up) {
    if (auto at = core().state.lock()->persist_failed_at) failures.insert(*at);
    // Sampling pace; failures are a second apart, far more than this.
    std::this_thread::sleep_for(20ms);  // sampling pace
  }
  if (auto at = core().state.lock()->persist_failed_at) failures.insert(*at);
  ASSERT_GE(kb::core::publisher_passes_for_testing(), from + 35) << "the publisher stopped";
  ASSERT_GE(failures.size(), 3u) << "retried about once a second";
  for (auto it = std::next(failures.begin()); it != failures.end(); ++it) {
    EXPECT_GE(*it - *std::prev(it), 1s) << "never sooner than a second after a failure";
  }
  EXPECT_EQ(count_lines(log, "persisting state failed (retrying)", "error"), 1u);
  EXPECT_EQ(pace.wakes(), 0u);

  fs::remove_all(dir_ / "state.json");
  ASSERT_TRUE(kb_test::eventually([&] { return log.contains("state saved again", "info"); }));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "state.json"));
  EXPECT_EQ(core().state.lock()->last_error, std::nullopt) << "the storage error is cleared";
  EXPECT_EQ(core().state.lock()->persist_failed_at, std::nullopt);
  EXPECT_TRUE(kb_test::eventually([&] { return pace.wakes() == 1; }))
      << "the heartbeat is woken once saving works again";
  EXPECT_TRUE(kb_test::eventually([&] { return !broadcaster_->snapshots().borrow()->last_error; }));

  // A plain save after that is silent.
  const auto lines = log.lines().size();
  ASSERT_TRUE(core().persist());
  EXPECT_EQ(log.lines().size(), lines);
  // Nothing may happen in this time: a wake taken by the heartbeat loop would
  // show by then. That a wake does show is proven above.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // nothing may happen (see above)
  EXPECT_EQ(pace.wakes(), 1u);
}

TEST_F(CorePersist, RecoveryLeavesAnotherKindOfErrorInPlace) {
  write_state(quiet_state());
  start();
  kb_test::CapturedLog log;
  block_with_directory(dir_ / "state.json");
  ASSERT_FALSE(core().persist());
  {
    // No save runs meanwhile: the audio error is the last word before recovery.
    auto file = core().persist_lock.lock();
    core().state.lock()->last_error = CoreError::audio("could not open mic: gone");
    fs::remove_all(dir_ / "state.json");
  }
  ASSERT_TRUE(kb_test::eventually([&] { return log.contains("state saved again", "info"); }));
  EXPECT_EQ(core().state.lock()->last_error, CoreError::audio("could not open mic: gone"));
}

TEST_F(CorePersist, AnUnreadableFileThatCannotBeSetAsideIsNeverReplaced) {
  block_with_directory(dir_ / "state.json");
  block_with_directory(dir_ / "state.json.unreadable");
  start();
  kb_test::CapturedLog log;
  auto refused = core().persist();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::Storage);
  EXPECT_EQ(refused.error().detail()->rfind("saving the state failed: ", 0), 0u);
  // Retries come and are refused as well: each one that fails restarts the clock.
  const auto first_failure = core().state.lock()->persist_failed_at;
  ASSERT_TRUE(first_failure);
  ASSERT_TRUE(kb_test::eventually([&] { return core().state.lock()->persist_failed_at != first_failure; }, 60s))
      << "the publisher retried";
  EXPECT_TRUE(fs::is_directory(dir_ / "state.json"));
  EXPECT_EQ(kb_test::read_file(dir_ / "state.json" / "inner" / "keep.txt"), "keep");
  EXPECT_EQ(count_lines(log, "persisting state failed (retrying)", "error"), 1u);

  fs::remove_all(dir_ / "state.json.unreadable");
  ASSERT_TRUE(kb_test::eventually([&] { return fs::is_regular_file(dir_ / "state.json"); }));
  EXPECT_EQ(kb_test::read_file(dir_ / "state.json.unreadable" / "inner" / "keep.txt"), "keep")
      << "the unreadable file was set aside, not lost";
  EXPECT_TRUE(kb_test::eventually([&] { return !core().state.lock()->last_error; }))
      << "the refusal was reported as a storage error and is cleared by the save";
}

kb::persist::PersistedState numbered(int n) {
  auto s = quiet_state();
  s.manual_title = "save " + std::to_string(n);
  s.gain_db = static_cast<float>(n % 40) - 20.0f;
  return s;
}

TEST(CorePersistCrash, ASaveKilledAtAnyMomentLeavesOneWholeSavedState) {
  kb_test::TempDir dir;
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> pause_us(0, 3000);
  int loaded = 0;
  for (int round = 0; round < 300; ++round) {
    int saved[2];
    ASSERT_EQ(pipe(saved), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(saved[0]);
      kb::persist::StateFile file(dir.path());
      (void)file.save(numbered(0));
      // Saving is under way: the parent may kill from here on.
      (void)!write(saved[1], "s", 1);
      for (int n = 1;; ++n) (void)file.save(numbered(n));
    }
    close(saved[1]);
    char byte = 0;
    ASSERT_EQ(read(saved[0], &byte, 1), 1) << "the child saved once";
    close(saved[0]);
    // A random moment to kill the child at, not a wait for anything.
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));  // pacing: a random moment
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);

    if (!fs::exists(dir / "state.json")) continue;
    const std::string text = kb_test::read_file(dir / "state.json");
    auto state = kb::persist::PersistedState::from_bytes(text);
    ASSERT_TRUE(state) << "round " << round << ": " << text;
    ASSERT_TRUE(state->manual_title && state->manual_title->rfind("save ", 0) == 0) << text;
    const int n = std::stoi(state->manual_title->substr(5));
    EXPECT_EQ(*state, numbered(n)) << "round " << round;
    ++loaded;
  }
  EXPECT_EQ(loaded, 300) << "every round finds the file a whole save left";
}

}  // namespace
}  // namespace kb_core_test
