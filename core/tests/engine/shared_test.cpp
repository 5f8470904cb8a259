// The shared status, the input records and the output feed: the pieces the
// processing thread shares with the core, the capture sides and the outputs.

#include "support/engine_support.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace kb_engine_test {
namespace {

using api::InputState;

// The caller passes in the signals and keeps its own pointer to them, to see what a status change
// sets off.
std::shared_ptr<audio::EngineShared> make_shared_status(std::shared_ptr<util::Signals> signals) {
  return std::make_shared<audio::EngineShared>(std::move(signals), std::optional<std::string>("hw:1"));
}

TEST(EngineShared, StartsOpeningWithTheSettingsDevice) {
  auto shared = make_shared_status(std::make_shared<util::Signals>());
  const api::InputStatus s = shared->input_status();
  EXPECT_EQ(s.device, std::optional<std::string>("hw:1"));
  EXPECT_EQ(s.state, InputState::Opening);
  EXPECT_FALSE(s.error);
  EXPECT_FALSE(s.error_code);
  // Before any audio the peaks already sit at the silence floor, so a reader needs no special
  // case.
  EXPECT_EQ(shared->stats().peak_db[0], -120.0f);
  EXPECT_TRUE(shared->take_outcomes().empty());
}

TEST(EngineShared, AnUnchangedStatusChangesNothing) {
  auto signals = std::make_shared<util::Signals>();
  auto shared = make_shared_status(signals);
  shared->set_input(std::string("hw:1"), InputState::Lost, std::string("gone"));
  // Taking the flag also clears it. That is what lets the check after the repeated call tell a new
  // change from this one.
  ASSERT_TRUE(signals->take_changed());
  const auto count = signals->input_changes.load();
  // Started after the first call, which does log, so only the repeat could put a line in it.
  kb_test::CapturedLog log;

  shared->set_input(std::string("hw:1"), InputState::Lost, std::string("gone"));

  EXPECT_FALSE(signals->take_changed());
  EXPECT_EQ(signals->input_changes.load(), count);
  EXPECT_FALSE(log.contains("input state"));
}

// Readers must fetch the new text, so the changed flag is set. The counter and the log follow only
// larger changes, so an input that keeps failing with varying messages does not flood them.
TEST(EngineShared, AChangeOfMessageAloneMarksChangedWithoutCountingOrLogging) {
  auto signals = std::make_shared<util::Signals>();
  auto shared = make_shared_status(signals);
  shared->set_input(std::string("hw:1"), InputState::Lost, std::string("first"));
  (void)signals->take_changed();
  const auto count = signals->input_changes.load();
  kb_test::CapturedLog log;

  shared->set_input(std::string("hw:1"), InputState::Lost, std::string("second"));

  EXPECT_TRUE(signals->take_changed());
  EXPECT_EQ(signals->input_changes.load(), count);
  EXPECT_FALSE(log.contains("input state"));
  EXPECT_EQ(shared->input_status().error, std::optional<std::string>("second"));
}

TEST(EngineShared, AChangeOfStateCountsAndLogs) {
  auto signals = std::make_shared<util::Signals>();
  auto shared = make_shared_status(signals);
  kb_test::CapturedLog log;

  shared->set_input(std::nullopt, InputState::Lost, std::string("no device"));

  EXPECT_EQ(signals->input_changes.load(), 1u);
  EXPECT_TRUE(signals->take_changed());
  // A status without a device is logged as "default".
  EXPECT_TRUE(log.contains("input state device=default state=Lost error=\"no device\"", "info")) << log.all_text();

  shared->set_input(std::string("x"), InputState::Ok, std::nullopt);
  // The device and the state both change here, yet it counts as one change.
  EXPECT_EQ(signals->input_changes.load(), 2u);
  const api::InputStatus s = shared->input_status();
  EXPECT_EQ(s.device, std::optional<std::string>("x"));
  EXPECT_EQ(s.state, InputState::Ok);
  EXPECT_FALSE(s.error);
  EXPECT_FALSE(s.error_code);  // "ok" never carries a code
}

TEST(EngineShared, ErrorCodeFollowsTheMessage) {
  struct Case {
    std::optional<std::string> message;
    std::optional<std::string> code;
  };
  // The code depends on how the message begins. Only a text that starts with the whole of
  // "application not running" gets app_not_running: the same words later in the text, or just part
  // of them, do not count. An empty message is still an error and gets device_unavailable; only no
  // message at all gives no code.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {std::string("application not running: Music"), std::string("app_not_running")},
      {std::string("application not running"), std::string("app_not_running")},
      {std::string("the application not running"), std::string("device_unavailable")},
      {std::string("application not"), std::string("device_unavailable")},
      {std::string(""), std::string("device_unavailable")},
      {std::string("input device \"x\" not found"), std::string("device_unavailable")},
  };
  for (const Case& c : cases) {
    auto shared = make_shared_status(std::make_shared<util::Signals>());
    shared->set_input(std::nullopt, InputState::Lost, c.message);
    EXPECT_EQ(shared->input_status().error_code, c.code) << c.message.value_or("(none)");
  }
}

TEST(EngineShared, OutcomesAreTakenAllAtOnce) {
  auto shared = make_shared_status(std::make_shared<util::Signals>());
  shared->add_outcome({std::string("a"), std::nullopt, true});
  shared->add_outcome({std::nullopt, std::string("could not open b: no"), false});
  // Outcomes come back in the order they were added, and taking them empties the list, so each is
  // reported once.
  const auto taken = shared->take_outcomes();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].device, std::optional<std::string>("a"));
  EXPECT_TRUE(taken[0].persist);
  EXPECT_EQ(taken[1].error, std::optional<std::string>("could not open b: no"));
  EXPECT_TRUE(shared->take_outcomes().empty());
}

// Later errors are often only the result of the first, so the first is the one kept for the
// status.
TEST(InputHealth, TheFirstFailureWins) {
  auto health = capture::InputHealth::create();
  EXPECT_FALSE(health->has_failed());
  EXPECT_FALSE(health->first_error());
  health->fail("first");
  EXPECT_TRUE(health->has_failed());
  health->fail("second");
  EXPECT_EQ(health->first_error(), std::optional<std::string>("first"));
}

TEST(InputHealth, SilenceIsMeasuredFromTheLastDelivery) {
  const auto start = Clock::now();
  // Built with a chosen start, so all times in this test are made up and nothing has to wait.
  capture::InputHealth health(start);
  health.mark_data_at(start + std::chrono::milliseconds(500));
  EXPECT_EQ(health.last_data_ms.load(), 500u);
  // 2600 - 500 = 2100 ms: the silence counts from the last delivery, not from the start.
  EXPECT_EQ(health.silence_at(start + std::chrono::milliseconds(2600)), std::chrono::milliseconds(2100));
  // A clock read before the last delivery gives no silence, never a negative one.
  EXPECT_EQ(health.silence_at(start + std::chrono::milliseconds(100)), std::chrono::milliseconds(0));
}

// Writes each sample lowest byte first by shifting, so the result is the same on any host. For
// example 0.25f has the bits 0x3E800000 and gives 00 00 80 3E.
std::vector<std::uint8_t> bytes_of(const std::vector<float>& samples) {
  std::vector<std::uint8_t> out(samples.size() * 4);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::uint32_t bits;
    // Copies the bits, since reading a float through an integer pointer is not allowed in C++.
    std::memcpy(&bits, &samples[i], 4);
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return out;
}

std::vector<float> pop_all(runtime::RingConsumer& consumer) {
  std::vector<float> out(consumer.available());
  // Cut to the number pop() really gave, so a short read leaves no zeros at the end that look like
  // samples.
  out.resize(consumer.pop(out));
  return out;
}

TEST(F32leWriter, JoinsSamplesCutAcrossWrites) {
  auto ring = runtime::SampleRing::create(16);
  capture::F32leWriter writer;
  const auto bytes = bytes_of({0.25f, -1.5f});
  // Three of the first sample's four bytes: nothing can go into the ring yet, so all three are
  // kept.
  writer.write(std::span(bytes).subspan(0, 3), ring.producer);
  EXPECT_EQ(writer.pending_len(), 3u);
  // The other five bytes finish the first sample and hold the whole second one. The empty write
  // that follows must change nothing.
  writer.write(std::span(bytes).subspan(3, 5), ring.producer);
  writer.write(std::span<const std::uint8_t>(), ring.producer);
  EXPECT_EQ(writer.pending_len(), 0u);
  EXPECT_EQ(pop_all(ring.consumer), (std::vector<float>{0.25f, -1.5f}));
}

TEST(F32leWriter, DropsTheNewestSamplesWhenTheRingIsFullAndKeepsTheTail) {
  auto ring = runtime::SampleRing::create(1);
  capture::F32leWriter writer;
  const auto bytes = bytes_of({0.5f, 0.75f});
  // Seven bytes are one whole sample, which fills the ring, and three bytes of the next. Those
  // three wait in the writer and take no room in the ring.
  writer.write(std::span(bytes).subspan(0, 7), ring.producer);
  EXPECT_EQ(writer.pending_len(), 3u);
  EXPECT_EQ(pop_all(ring.consumer), (std::vector<float>{0.5f}));
  // The kept bytes complete the second sample, which now fits.
  writer.write(std::span(bytes).subspan(7, 1), ring.producer);
  EXPECT_EQ(pop_all(ring.consumer), (std::vector<float>{0.75f}));
}

TEST(OpenInput, DroppingItStopsTheCapture) {
  FakeFeed feed;
  {
    capture::OpenInput input = make_fake_input("x", 48000, 2, feed);
    // After the move only the new object owns the capture. Both are destroyed at the end of the
    // block, so the count of one close also shows that the moved-from one does not close it again.
    capture::OpenInput moved = std::move(input);
    EXPECT_FALSE(feed.closed());
  }
  EXPECT_EQ(feed.close_log->closes.load(), 1);
}

TEST(SinkFeed, QueueCapacityIsAboutThreeSecondsOfFrames) {
  struct Case {
    std::uint32_t rate;
    std::size_t frames;
  };
  // The capacity is three seconds of frames, rounded up. 44100 * 3 / 1152 = 114.8 gives 115. The
  // low rates use frames of 576 samples: 22050 * 3 / 576 = 114.8 gives 115 too, and 8000 gives
  // 41.7, so 42. Below that, even for a rate of 0, the result stays at 42, so a queue never ends
  // up without room.
  const Case cases[] = {{44100, 115}, {48000, 125}, {32000, 84}, {22050, 115}, {8000, 42}, {1000, 42}, {0, 42}};
  for (const Case& c : cases) EXPECT_EQ(sink::frame_queue_capacity(c.rate), c.frames) << c.rate;
}

TEST(SinkFeed, AFullQueueAndAGoneReceiverHandTheFrameBack) {
  auto shared = std::make_shared<sink::SinkShared>();
  auto [tx, rx] = runtime::bounded_channel<Frame>(1);
  sink::SinkFeed feed(std::move(tx), shared);
  const std::uint8_t bytes[] = {1, 2, 3};
  const Frame frame = Frame::copy_of(bytes);
  EXPECT_TRUE(feed.try_send(frame));
  auto full = feed.try_send(frame);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, runtime::SendFailure::Full);
  // Destroys the receiver. The first frame is still queued, so the next send meets a queue that is
  // both full and closed, and must report Closed.
  EXPECT_EQ(full.error().item.size(), 3u);
  { auto gone = std::move(rx); }
  auto closed = feed.try_send(frame);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, runtime::SendFailure::Closed);
  EXPECT_FALSE(shared->connected.load());
  // A full queue alone does not set this flag in try_send; the send above that failed with Full
  // left it clear.
  EXPECT_FALSE(shared->over_budget.load());
}

}  // namespace
}  // namespace kb_engine_test
