// The snapshot publisher: quiet while nothing changes, quick to publish a
// change and to mirror it into "snapshot.json", never leaving that file
// behind a shutdown; input-switch outcomes reach the state.

#include "support/core_fixture.hpp"

#include "audio/engine.hpp"
#include "core/snapshot_testing.hpp"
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

  // Waits until the publisher has made `n` more passes. Each pass waits at
  // least its period (100 ms) first, so passes measure the publisher's own
  // time however slowly the machine runs it.
  static bool passes_made(std::uint64_t from, std::uint64_t n) {
    return kb_test::eventually([&] { return kb::core::publisher_passes_for_testing() >= from + n; }, 120s);
  }
};

TEST_F(Publisher, IdleSecondsPublishNothingAndLeaveTheFileAlone) {
  start_settled();
  // What start_settled saw is published in the pass under way at most.
  ASSERT_TRUE(passes_made(kb::core::publisher_passes_for_testing(), 2));
  const auto before = stamp(dir_ / "snapshot.json");
  ASSERT_TRUE(before);
  auto rx = core().snapshot_tx.subscribe();
  // 50 passes span at least 5 s: two file periods and more.
  ASSERT_TRUE(passes_made(kb::core::publisher_passes_for_testing(), 50));
  EXPECT_FALSE(rx.has_changed()) << "no receiver is woken without a change";
  EXPECT_EQ(stamp(dir_ / "snapshot.json"), before) << "the file is not rewritten";
  // And the publisher that stayed quiet was listening all along.
  change_title("Late show");
  EXPECT_TRUE(kb_test::eventually([&] { return rx.has_changed(); }, 30s));
}

TEST_F(Publisher, AChangeReachesTheChannelAndThenTheFile) {
  start_settled();
  auto rx = core().snapshot_tx.subscribe();
  const auto from = kb::core::publisher_passes_for_testing();
  change_title("Late show");
  // The pass under way may have looked for changes before the mark; the next
  // one takes it and publishes before it counts itself.
  ASSERT_TRUE(passes_made(from, 2));
  ASSERT_TRUE(rx.has_changed()) << "published within one publisher period";
  EXPECT_EQ(rx.borrow_and_mark()->title.manual, "Late show");
  // A file period (2 s) is over after 20 passes of at least 100 ms each; the
  // pass that writes the file finishes the write before the next one counts.
  ASSERT_TRUE(passes_made(from, 2 + 21 + 1));
  EXPECT_NE(kb_test::read_file(dir_ / "snapshot.json").find("Late show"), std::string::npos)
      << "mirrored into the file within one file period";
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
    // Every other round the file is there before the shutdown; the random
    // pause then lands the shutdown anywhere in the publisher's cycle.
    if (round % 2 == 1) {
      ASSERT_TRUE(kb_test::eventually([&] { return fs::exists(dir_ / "snapshot.json"); }, 30s)) << "round " << round;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));  // pacing: a random moment
    started->shutdown();
    EXPECT_FALSE(fs::exists(dir_ / "snapshot.json")) << "round " << round;
    // Nothing may happen in this time: a write still under way on a blocking
    // thread would land by then. The rounds above show that writes happen.
    std::this_thread::sleep_for(150ms);  // nothing may happen (see above)
    EXPECT_FALSE(fs::exists(dir_ / "snapshot.json")) << "round " << round << ": written after the shutdown";
  }
}

TEST_F(Publisher, InputSwitchOutcomesSetAndClearTheAudioErrorAndAreSaved) {
  // Opening an input reads ALSA's configuration, whose lock every core's
  // device listing takes in turn: under ThreadSanitizer on a loaded machine
  // one open took over 10 s.
  constexpr auto kOpened = 120s;
  start_settled();
  core().engine.send(kb::audio::cmd::SetInputDevice{std::string("no-such-input"), true});
  ASSERT_TRUE(kb_test::eventually(
      [&] {
        const auto e = broadcaster_->snapshots().borrow()->last_error;
        return e && e->kind() == CoreError::Kind::Audio;
      },
      kOpened));
  core().engine.send(kb::audio::cmd::SetInputDevice{std::string("kestrun:tone"), true});
  ASSERT_TRUE(kb_test::eventually([&] { return !broadcaster_->snapshots().borrow()->last_error; }, kOpened));
  EXPECT_EQ(core().state.lock()->persisted.input_device, "kestrun:tone");
}

}  // namespace
}  // namespace kb_core_test
