// Saving "state.json": a failing save is reported once, retried by the
// publisher about once a second and recovered from; an unreadable file found
// at start is never written over; a save cut off at any moment leaves a file
// holding one whole saved state.

#include "support/core_fixture.hpp"
#include "core/backend_loop_testing.hpp"
#include "core/snapshot_testing.hpp"
#include "title/decode.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <iostream>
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

TEST_F(CorePersist, AStateOverTheReadLimitIsNotWrittenAndTheFileOnDiskIsKept) {
  write_state(quiet_state());
  start();
  ASSERT_TRUE(core().persist());
  const std::string before = kb_test::read_file(dir_ / "state.json");
  kb_test::CapturedLog log;
  {
    // More than any limit lets in: only the save's own rule stands in the way.
    auto st = core().state.lock();
    st->persisted.role_state.executed_commands.assign(5000, std::string(1000, 'c'));
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = core().persist();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              CoreError::storage("saving the state failed: the state is larger than its reader takes (4 MiB); the "
                                 "file on disk is kept"));
    EXPECT_EQ(kb_test::read_file(dir_ / "state.json"), before);
  }
  EXPECT_EQ(count_lines(log, "persisting state failed (retrying)", "error"), 1u);
  EXPECT_TRUE(log.contains("bytes=5", "error")) << log.all_text();

  {
    auto st = core().state.lock();
    st->persisted.role_state.executed_commands = {"c-1"};
  }
  ASSERT_TRUE(core().persist());
  EXPECT_NE(kb_test::read_file(dir_ / "state.json").find("\"c-1\""), std::string::npos);
}

// A profile as large as its checks let it be: the name left empty becomes
// host and mount, a host of quotes (two bytes each in the file), the other
// texts at their caps in four-byte characters.
kb::api::ServerProfile largest_profile(std::size_t i) {
  kb::api::ServerProfile p;
  const std::string number = std::to_string(i);
  p.id = number + std::string(64 - number.size(), '-');
  p.host = std::string(253, '"');
  p.port = 65535;
  p.tls = true;
  p.mount = "/" + widest(199);
  p.username = widest(100);
  p.stream_id = UINT32_MAX;
  p.format = widest(32);
  p.bitrate = 320;
  p.is_public = true;
  p.station_name = widest(200);
  p.description = widest(300);
  p.genre = widest(100);
  p.url = widest(300);
  p.listen_url = "http://" + widest(993);
  return p;
}

TEST(CorePersistLimits, TheLargestStateTheLimitsKeepIsWrittenWellUnderTheReadLimitAndReadBack) {
  namespace backend = kb::backend;
  const std::size_t id = backend::kIdentifierChars;
  const std::size_t name = backend::kNameChars;
  kb::persist::PersistedState s;
  s.backend_url = "https://" + std::string(253, 'b');
  s.device_id = widest(id);
  s.radio = kb::api::RadioRef{widest(id), widest(name)};

  const backend::DeviceConfig c = largest_config(*s.radio, "");
  s.config = c;
  s.config_notice = widest(kb::persist::kConfigNoticeChars);

  auto& r = s.role_state;
  r.role = kb::api::Role::OnAir;
  r.desired = backend::Desired{kb::api::Role::OnAir, -29.999998f, widest(id)};
  r.desired_rev = r.applied_rev = UINT64_MAX;
  r.executed_commands.assign(kb::role::kMaxCommandsPerReply, widest(kb::role::kMaxIdentifierChars));
  r.transition = backend::Transition{widest(id), kb::api::TransitionState::Requested, kb::api::TransitionPart::Release};
  r.transition_ack = backend::TransitionAck{widest(id), backend::AckState::Released};

  s.gain_db = -29.999998f;
  s.input_device = widest(kb::core::kMaxFieldChars);
  s.manual_title = widest(kb::title::kTitleMaxChars);
  s.nowplaying_file = std::string(4096, '\x01');  // six bytes each
  s.loudness = kb::api::LoudnessStatus{true, -23.999998f, 12.0f};
  s.mode = kb::api::Mode::Standalone;
  for (std::size_t i = 0; i < kb::api::kMaxProfiles; ++i) {
    auto p = largest_profile(i);
    ASSERT_TRUE(kb::core::normalize_profile(p)) << i;
    s.profiles.push_back(std::move(p));
  }
  s.standalone.on_air = true;
  s.channel_pending = std::string(kb::core::kMaxFieldChars, '\x01');

  {
    // Every value is one the limits let through whole.
    auto cleaned = c;
    ASSERT_FALSE(backend::identifier_fault(cleaned));
    ASSERT_FALSE(backend::clean_config(cleaned).trimmed());
    ASSERT_EQ(cleaned, c);
    backend::LoginReply login;
    login.device_id = s.device_id;
    login.radio = s.radio;
    ASSERT_FALSE(backend::identifier_fault(login));
    auto role = r;
    ASSERT_EQ(kb::role::trim_saved(role), kb::role::SavedTrim{});
    ASSERT_FALSE(backend::identifier_fault(*r.desired));
    ASSERT_EQ(kb::title::clean_title(*s.manual_title), s.manual_title);
    for (const auto& p : s.profiles) {
      ASSERT_EQ(p.name, p.host + p.mount);
      ASSERT_EQ(kb::util::utf8_length(p.listen_url.value_or("")), 1000u);
      ASSERT_EQ(kb::util::utf8_length(p.description), 300u);
    }
  }

  kb_test::TempDir dir;
  kb::persist::StateFile file(dir.path());
  ASSERT_TRUE(file.save(s));
  const std::size_t size = fs::file_size(dir / "state.json");
  std::cout << "[ size     ] the largest state.json the limits allow: " << size << " bytes\n";
  EXPECT_LT(size, kb::persist::kMaxStateFileBytes / 2) << size << " bytes";
  EXPECT_EQ(file.load(), s) << size << " bytes";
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
