// The snapshot publisher: quiet while nothing changes, quick to publish a
// change and to mirror it into "snapshot.json", never leaving that file
// behind a shutdown; input-switch outcomes reach the state.

#include "support/core_fixture.hpp"

#include "audio/engine.hpp"
#include "json/codec.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

namespace kb_core_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct FileStamp {
  ino_t inode = 0;
  long long mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{st.st_ino, static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

class Publisher : public CoreTest {
protected:
  // Started with the development tone as input, settled: the input is open
  // and "snapshot.json" holds the published snapshot.
  void start_settled() {
    write_state(quiet_state());
    start();
    ASSERT_TRUE(kb_test::eventually(
        [&] { return broadcaster_->snapshots().borrow()->input.state == kb::api::InputState::Ok; }, 10s));
    ASSERT_TRUE(kb_test::eventually(
        [&] {
          return fs::exists(dir_ / "snapshot.json") &&
                 kb_test::read_file(dir_ / "snapshot.json") ==
                     kb::json::to_text(kb::api::Snapshot(*broadcaster_->snapshots().borrow()));
        },
        10s));
  }

  void change_title(const std::string& title) {
    core().state.lock()->persisted.manual_title = title;
    core().mark_dirty();
  }
};

TEST_F(Publisher, IdleSecondsPublishNothingAndLeaveTheFileAlone) {
  start_settled();
  std::this_thread::sleep_for(300ms);
  const auto before = stamp(dir_ / "snapshot.json");
  ASSERT_TRUE(before);
  auto rx = core().snapshot_tx.subscribe();
  std::this_thread::sleep_for(5s);
  EXPECT_FALSE(rx.has_changed()) << "no receiver is woken without a change";
  EXPECT_EQ(stamp(dir_ / "snapshot.json"), before) << "the file is not rewritten";
}

TEST_F(Publisher, AChangeReachesTheChannelAndThenTheFile) {
  start_settled();
  auto rx = core().snapshot_tx.subscribe();
  const auto changed_at = Clock::now();
  change_title("Late show");
  ASSERT_TRUE(kb_test::eventually([&] { return rx.has_changed(); }, 5s));
  const auto on_channel = Clock::now() - changed_at;
  EXPECT_EQ(rx.borrow_and_mark()->title.manual, "Late show");
  ASSERT_TRUE(kb_test::eventually(
      [&] { return kb_test::read_file(dir_ / "snapshot.json").find("Late show") != std::string::npos; }, 10s));
  const auto in_file = Clock::now() - changed_at;
  // One publisher period (100 ms) and one file period (2 s) at most, with
  // room for a loaded machine.
  EXPECT_LT(on_channel, 300ms);
  EXPECT_LT(in_file, 2500ms);
  EXPECT_EQ(kb_test::read_file(dir_ / "snapshot.json"), kb::json::to_text(kb::api::Snapshot(*rx.borrow())));
}

TEST_F(Publisher, NoSnapshotFileOutlivesAShutdown) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pause_ms(0, 2500);
  write_state(quiet_state());
  for (int round = 0; round < 6; ++round) {
    auto started = Broadcaster::start(options());
    ASSERT_TRUE(started) << started.error().debug();
    auto& c = *started->core();
    c.state.lock()->persisted.manual_title = "round " + std::to_string(round);
    c.mark_dirty();
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
    started->shutdown();
    EXPECT_FALSE(fs::exists(dir_ / "snapshot.json")) << "round " << round;
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(fs::exists(dir_ / "snapshot.json")) << "round " << round << ": written after the shutdown";
  }
}

TEST_F(Publisher, InputSwitchOutcomesSetAndClearTheAudioErrorAndAreSaved) {
  start_settled();
  core().engine.send(kb::audio::cmd::SetInputDevice{std::string("no-such-input"), true});
  ASSERT_TRUE(kb_test::eventually(
      [&] {
        const auto e = broadcaster_->snapshots().borrow()->last_error;
        return e && e->kind() == CoreError::Kind::Audio;
      },
      10s));
  core().engine.send(kb::audio::cmd::SetInputDevice{std::string("kestrun:tone"), true});
  ASSERT_TRUE(kb_test::eventually([&] { return !broadcaster_->snapshots().borrow()->last_error; }, 10s));
  EXPECT_EQ(core().state.lock()->persisted.input_device, "kestrun:tone");
}

}  // namespace
}  // namespace kb_core_test
