// The application mixer's passes on rings the test fills, on a clock the test
// sets, and its rescans on states the test writes.

#include "audio/pulse_capture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace kestrun_broadcaster_core::audio::pulse {

struct AppMixerTestAccess {
  // A tap whose ring the test fills; its arrival stamp is returned.
  static std::shared_ptr<std::atomic<std::uint64_t>> add_tap(AppMixer& m, StreamKey key, runtime::RingConsumer c) {
    auto last = std::make_shared<std::atomic<std::uint64_t>>(0);
    m.taps_.push_back(AppMixer::Tap{std::move(c), last, nullptr, key, false});
    return last;
  }
};

}  // namespace kestrun_broadcaster_core::audio::pulse

namespace kb_pulse_test {
namespace {

namespace pulse = kestrun_broadcaster_core::audio::pulse;
namespace capture = kestrun_broadcaster_core::audio::capture;
namespace runtime = kestrun_broadcaster_core::runtime;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Feed {
  runtime::RingProducer producer;
  std::shared_ptr<std::atomic<std::uint64_t>> last_ms;
  void push(std::size_t n, float value, std::uint64_t at_ms) {
    std::vector<float> v(n, value);
    ASSERT_EQ(producer.push(v), n);
    last_ms->store(at_ms);
  }
};

struct Rig {
  explicit Rig(std::size_t out_capacity = pulse::kAppRingSamples) {
    auto ring = runtime::SampleRing::create(out_capacity);
    out.emplace(std::move(ring.consumer));
    health = std::make_shared<capture::InputHealth>(start);
    mixer.emplace(nullptr, "Player", std::move(ring.producer), health, start);
  }
  Feed tap(std::uint32_t sink_input) {
    auto ring = runtime::SampleRing::create(pulse::kAppRingSamples);
    auto last = pulse::AppMixerTestAccess::add_tap(*mixer, {sink_input, 0}, std::move(ring.consumer));
    return Feed{std::move(ring.producer), last};
  }
  std::vector<float> take() {
    std::vector<float> got(out->available());
    out->pop(got);
    return got;
  }

  Clock::time_point start = Clock::now();
  std::optional<runtime::RingConsumer> out;
  std::shared_ptr<capture::InputHealth> health;
  std::optional<pulse::AppMixer> mixer;
};

TEST(AppMixer, LiveTapsAreSummedSampleBySampleWithoutScaling) {
  Rig rig;
  Feed a = rig.tap(1), b = rig.tap(2);
  a.push(960, 1.0f, 100);
  b.push(960, 1.0f, 100);
  rig.mixer->mix_at(rig.start + 100ms);
  const auto got = rig.take();
  ASSERT_EQ(got.size(), 960u);
  for (float v : got) ASSERT_EQ(v, 2.0f);
  EXPECT_EQ(rig.health->last_data_ms.load(), 100u);
}

TEST(AppMixer, TheSlowestLiveTapSetsThePaceAndAFastOneIsCutTo300Ms) {
  Rig rig;
  Feed slow = rig.tap(1), fast = rig.tap(2);
  slow.push(1001, 0.5f, 50);  // an odd count: the pass takes whole frames only
  fast.push(40000, 0.25f, 50);
  rig.mixer->mix_at(rig.start + 60ms);
  const auto got = rig.take();
  ASSERT_EQ(got.size(), 1000u);
  for (float v : got) ASSERT_EQ(v, 0.75f);
  // The next pass: the slow tap has one sample, so nothing is mixed, and the
  // fast one was cut back to 28800 after the first pass.
  rig.mixer->mix_at(rig.start + 70ms);
  EXPECT_TRUE(rig.take().empty());
  slow.push(30000, 0.5f, 80);
  rig.mixer->mix_at(rig.start + 80ms);
  EXPECT_EQ(rig.take().size(), 28800u) << "the fast tap had exactly 28800 left";
}

TEST(AppMixer, ASilentTapIsEmptiedAndLeftOutWhileTheOthersGoOn) {
  Rig rig;
  Feed paused = rig.tap(1), playing = rig.tap(2);
  paused.push(4000, 1.0f, 10);
  playing.push(960, 0.5f, 300);
  rig.mixer->mix_at(rig.start + 300ms);  // the paused tap's last data is 290 ms old
  auto got = rig.take();
  ASSERT_EQ(got.size(), 960u);
  for (float v : got) ASSERT_EQ(v, 0.5f);
  // Its old audio never comes back later.
  paused.push(960, 0.0f, 310);
  playing.push(960, 0.5f, 310);
  rig.mixer->mix_at(rig.start + 310ms);
  got = rig.take();
  ASSERT_EQ(got.size(), 960u);
  for (float v : got) ASSERT_EQ(v, 0.5f);
}

TEST(AppMixer, ANewEmptyTapHoldsTheMixOnlyInTheFirstQuarterSecond) {
  Rig rig;
  Feed early = rig.tap(1), waiting = rig.tap(2);
  (void)waiting;
  early.push(960, 0.5f, 100);
  rig.mixer->mix_at(rig.start + 100ms);
  EXPECT_TRUE(rig.take().empty()) << "the new tap counts as live during the first 250 ms";
  rig.mixer->mix_at(rig.start + 249ms);
  EXPECT_TRUE(rig.take().empty());
  // From 250 ms on, a tap that never delivered is silent and left out.
  rig.mixer->mix_at(rig.start + 250ms);
  EXPECT_EQ(rig.take().size(), 960u);
}

TEST(AppMixer, AFullOutputTakesOnlyWhatFitsAndNoLiveTapTouchesNothing) {
  Rig rig(101);
  Feed a = rig.tap(1);
  a.push(960, 0.5f, 10);
  rig.mixer->mix_at(rig.start + 10ms);
  EXPECT_EQ(rig.take().size(), 100u);
  EXPECT_EQ(rig.health->last_data_ms.load(), 10u);
  rig.mixer->mix_at(rig.start + 500ms);  // silent now
  EXPECT_TRUE(rig.take().empty());
  EXPECT_EQ(rig.health->last_data_ms.load(), 10u);
}

pulse::PaState state_with(std::vector<pulse::SinkInfo> sinks, std::vector<std::pair<std::uint32_t, std::uint32_t>> streams) {
  pulse::PaState s;
  s.sinks = std::move(sinks);
  // The application stays connected, with or without streams.
  pulse::ClientInfo client;
  client.proplist = {{"application.name", std::string("Player") + '\0'}};
  s.clients.push_back(client);
  for (auto [input, sink] : streams) {
    pulse::SinkInputInfo i;
    i.index = input;
    i.sink = sink;
    i.proplist = {{"application.name", std::string("Player") + '\0'}};
    s.sink_inputs.push_back(i);
  }
  return s;
}

TEST(AppMixer, AStreamThatCannotBeTappedWarnsOnlyOnItsFirstFailure) {
  kb_test::CapturedLog log;
  Rig rig;
  pulse::SinkInfo no_monitor;
  no_monitor.index = 5;
  const auto t0 = Clock::now();
  const auto warnings = [&] {
    int n = 0;
    for (const auto& l : log.lines()) {
      if (l.level == "warning" && l.message.find("could not tap an application stream (retrying): ") == 0) {
        EXPECT_NE(l.message.find("its output device has no monitor"), std::string::npos) << l.message;
        ++n;
      }
    }
    return n;
  };
  const auto state = state_with({no_monitor}, {{3, 5}});
  EXPECT_TRUE(rig.mixer->rescan_at(state, t0));
  EXPECT_EQ(warnings(), 1);
  EXPECT_TRUE(rig.mixer->rescan_at(state, t0 + 1s));
  EXPECT_TRUE(rig.mixer->rescan_at(state, t0 + 2s));
  EXPECT_EQ(warnings(), 1) << "retries are silent";
  EXPECT_EQ(rig.mixer->tap_count(), 0u);

  // Gone and back: a new first failure, so a new warning.
  EXPECT_TRUE(rig.mixer->rescan_at(state_with({no_monitor}, {}), t0 + 3s));
  EXPECT_TRUE(rig.mixer->rescan_at(state, t0 + 4s));
  EXPECT_EQ(warnings(), 2);

  // The application gone altogether: the rescan says so.
  pulse::PaState empty;
  EXPECT_FALSE(rig.mixer->rescan_at(empty, t0 + 5s));
}

TEST(AppMixer, VanishedStreamsLoseTheirTaps) {
  Rig rig;
  Feed a = rig.tap(3);
  (void)a;
  pulse::SinkInfo sink;
  sink.index = 0;
  sink.monitor_source = 1;
  // The tap's key is (3, 0); the stream now plays on another sink.
  EXPECT_TRUE(rig.mixer->rescan_at(state_with({sink}, {{3, 7}}), Clock::now()));
  EXPECT_EQ(rig.mixer->tap_count(), 0u);
}

}  // namespace
}  // namespace kb_pulse_test
