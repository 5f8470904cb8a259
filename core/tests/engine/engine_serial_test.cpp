// The engine on its own threads: frames and levels in step with the audio fed,
// silence and the tone never ahead of the clock, input loss and reopening on
// the wall clock, a hanging open, and the handle's shutdown. Each waits for
// what it checks; the rates themselves are measured by bench/engine.

#include "support/engine_support.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace kb_engine_test {
namespace {

using namespace std::chrono_literals;
using api::InputState;
using Answer = FakeOpener::Answer;

struct Running {
  Running(std::optional<std::string> device, std::uint32_t rate, FakeOpener& opener) {
    audio::EngineSettings settings;
    settings.input_device = std::move(device);
    settings.sample_rate = rate;
    settings.loudness.enabled = false;
    auto [tx, rx] = runtime::watch(api::Levels{});
    levels.emplace(std::move(rx));
    auto started = audio::AudioEngine::start(settings, std::move(tx), signals, opener.opener());
    EXPECT_TRUE(started);
    engine.emplace(std::move(started).value());
  }
  ~Running() {
    if (engine) engine->shutdown();
  }
  bool wait_state(InputState state, std::chrono::milliseconds limit = 5s) {
    return kb_test::eventually([&] { return engine->input_status().state == state; }, limit);
  }

  std::shared_ptr<util::Signals> signals = std::make_shared<util::Signals>();
  std::optional<runtime::WatchReceiver<api::Levels>> levels;
  std::optional<audio::AudioEngine> engine;
};

void set_outputs(audio::AudioEngine& engine, std::uint32_t rate, const std::vector<FakeOutput*>& outputs) {
  std::vector<audio::OutputGroup> groups;
  groups.push_back(make_group(rate, outputs));
  engine.send(audio::cmd::SetOutputs{std::move(groups)});
}

// Drains `out` until it has received `n` frames (true) or `limit` passed.
bool drain_frames(FakeOutput& out, std::size_t n, std::chrono::milliseconds limit = 30s) {
  std::size_t got = 0;
  return kb_test::eventually([&] { return (got += out.drain()) >= n; }, limit);
}

// Frames that `seconds` of real time can hold at `rate`, and one more for a
// frame already under way: no source here may run ahead of the wall clock.
double real_time_frames(double seconds, std::uint32_t rate) { return seconds * rate / 1152.0 + 2.0; }

// A sine of amplitude 0.5 at 1 kHz, stereo, `frames` frames from `first`.
std::vector<float> sine_block(std::uint64_t first, std::size_t frames, std::uint32_t rate) {
  std::vector<float> out(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(first + i) / rate;
    out[2 * i] = out[2 * i + 1] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * t));
  }
  return out;
}

// The engine's own thread, fed in step with what it publishes: each push of
// 50 ms of audio has to yield exactly one Levels and the frames it encodes,
// however slowly the machine runs the thread. (How quickly real time flows
// through the engine is measured by bench/engine.)
TEST(EngineSerial, AToneAt44100ReachesTwoOutputsFrameByFrameWithLevelsEveryFiftyMillisecondsOfAudio) {
  constexpr std::uint32_t kRate = 44100;
  constexpr std::size_t kWindow = kRate / 20;  // 50 ms
  FakeOpener opener;
  opener.set(std::string("mic"), Answer{});
  Running run(std::string("mic"), kRate, opener);
  FakeOutput a(kRate), b(kRate);
  set_outputs(*run.engine, kRate, {&a, &b});
  ASSERT_TRUE(run.wait_state(InputState::Ok, 30s));
  FakeFeed feed = *opener.last_feed(std::string("mic"));

  // The meter may hold some silence from before the input opened: a full
  // window of the tone fills it up and starts the next one empty.
  std::uint64_t fed = 0;
  run.levels->mark_seen();
  ASSERT_EQ(feed.push(sine_block(fed, kWindow, kRate)), kWindow * 2);
  fed += kWindow;
  ASSERT_TRUE(run.levels->changed_for(30s)) << "no levels for the first window";
  fed = 0;
  a.drain();
  b.drain();

  // Less than 50 ms of audio publishes nothing. The engine takes it, and a
  // command queued after that is obeyed only once the pass that took it has
  // ended, levels included.
  ASSERT_EQ(feed.push(sine_block(fed, kWindow / 2, kRate)), kWindow / 2 * 2);
  fed += kWindow / 2;
  ASSERT_TRUE(kb_test::eventually([&] { return feed.all_taken(); }, 30s));
  run.engine->send(audio::cmd::SetInputDevice{std::string("mic"), false});
  std::vector<audio::SwitchOutcome> outcomes;
  ASSERT_TRUE(kb_test::eventually(
      [&] {
        outcomes = run.engine->shared()->take_outcomes();
        return !outcomes.empty();
      },
      30s));
  EXPECT_FALSE(run.levels->has_changed()) << "levels after 25 ms of audio";

  // The rest of that window, then 50 ms at a time: one Levels each, and none
  // while the engine waits for more.
  std::vector<Frame> to_a, to_b;
  int published = 0;
  bool stats_had_the_tone = false;
  std::optional<api::Levels> last;
  std::size_t next = kWindow - kWindow / 2;
  for (int block = 0; block < 200 || !stats_had_the_tone; ++block) {
    ASSERT_LT(block, 4000) << "the one-second statistics never showed the tone";
    EXPECT_FALSE(run.levels->has_changed()) << "levels without new audio, before block " << block;
    ASSERT_EQ(feed.push(sine_block(fed, next, kRate)), next * 2);
    fed += next;
    next = kWindow;
    ASSERT_TRUE(run.levels->changed_for(30s)) << "no levels for block " << block;
    ++published;
    last = *run.levels->borrow();
    a.take(to_a);
    b.take(to_b);
    const api::Levels stats = run.engine->shared()->stats();
    stats_had_the_tone = stats_had_the_tone || std::abs(stats.peak_db[0] - 20.0f * std::log10(0.5f)) < 0.05f;
  }

  // Every frame has left the encoder by the time its pass publishes: one frame
  // per 1,152 samples fed, give or take what the encoder held back before and
  // holds back now.
  EXPECT_EQ(static_cast<std::uint64_t>(published), fed / kWindow);
  const double whole = static_cast<double>(fed) / 1152.0;
  EXPECT_GE(static_cast<double>(to_a.size()), whole - 3.0) << fed << " samples fed";
  EXPECT_LE(static_cast<double>(to_a.size()), whole + 1.0) << fed << " samples fed";
  // The same frames reach both outputs, in the same order.
  ASSERT_EQ(to_a.size(), to_b.size());
  for (std::size_t i = 0; i < to_a.size(); ++i) ASSERT_EQ(to_a[i].data(), to_b[i].data()) << "frame " << i;
  ASSERT_TRUE(last);
  // A sine of amplitude 0.5: peak 20 log10(0.5), RMS 20 log10(0.5 / sqrt 2).
  for (int ch = 0; ch < 2; ++ch) {
    EXPECT_NEAR(last->peak_db[ch], 20.0 * std::log10(0.5), 0.05);
    EXPECT_NEAR(last->rms_db[ch], 20.0 * std::log10(0.5 / std::sqrt(2.0)), 0.05);
  }
  EXPECT_EQ(last->gain_reduction_db, 0.0f);
}

TEST(EngineSerial, WithoutAnInputAt48000SilenceFramesFlowAndNeverRunAheadOfTheClock) {
  FakeOpener opener;
  opener.set(std::nullopt, Answer{Answer::Kind::Fail, 0, 0, false, false, "no capture device"});
  const Clock::time_point started = Clock::now();
  Running run(std::nullopt, 48000, opener);
  FakeOutput a(48000u), b(48000u);
  set_outputs(*run.engine, 48000, {&a, &b});
  ASSERT_TRUE(run.wait_state(InputState::Lost, 30s));
  EXPECT_EQ(run.engine->input_status().error, std::optional<std::string>("no capture device"));

  // Silence flows on the engine's thread however slowly that runs: a second
  // of it reaches both outputs...
  std::vector<Frame> to_a, to_b;
  ASSERT_TRUE(kb_test::eventually(
      [&] {
        a.take(to_a);
        return to_a.size() >= 42;
      },
      30s))
      << to_a.size();
  b.take(to_b);
  const double since_start = std::chrono::duration<double>(Clock::now() - started).count();
  // ...and is made from the clock, not from the passes: never more than the
  // time since the start holds. (The exact rate is measured by bench/engine.)
  EXPECT_LE(static_cast<double>(to_a.size()), real_time_frames(since_start, 48000));
  // Both outputs get the same frames in the same order (the second may be
  // one frame behind when looked at).
  ASSERT_GE(to_b.size() + 1, to_a.size());
  for (std::size_t i = 0; i < std::min(to_a.size(), to_b.size()); ++i) {
    ASSERT_EQ(to_a[i].data(), to_b[i].data()) << "frame " << i;
  }
}

TEST(EngineSerial, AnInputThatDeliversNothingIsLostAfterTwoSecondsAndRetriedEveryTwo) {
  FakeOpener opener;
  opener.set(std::string("mic"), Answer{});  // opens, then the test feeds it nothing
  Running run(std::string("mic"), 44100, opener);
  ASSERT_TRUE(run.wait_state(InputState::Ok));
  const Clock::time_point opened = opener.call_times().at(0);
  opener.set(std::string("mic"), Answer{Answer::Kind::Fail, 0, 0, false, false, "mic unplugged"});

  // Lost only after two seconds of silence. The upper bounds are slack for a
  // busy machine but still tell the 2 s rule from any longer one: well
  // before three times the limit. (The exact edge is the processor's test.)
  ASSERT_TRUE(run.wait_state(InputState::Lost, 30s));
  const Clock::time_point lost = Clock::now();
  const std::string error = run.engine->input_status().error.value_or("");
  const std::string prefix = "no audio from the input for ";
  ASSERT_EQ(error.rfind(prefix, 0), 0u) << error;
  const double silent_for = std::stod(error.substr(prefix.size()));
  EXPECT_GE(silent_for, 2.0) << error;
  EXPECT_LT(silent_for, 6.0) << error;
  EXPECT_GE(lost - opened, 2000ms);

  // Retried every two seconds: never sooner, and not so late that a retry
  // was skipped (three intervals).
  ASSERT_TRUE(opener.wait_calls(3, 30s));
  const auto times = opener.call_times();
  EXPECT_GE(times[2] - times[1], 2000ms);
  EXPECT_LT(times[2] - times[1], 6000ms);
  EXPECT_TRUE(kb_test::eventually(
      [&] { return run.engine->input_status().error == std::optional<std::string>("mic unplugged"); }, 30s))
      << run.engine->input_status().error.value_or("");
}

TEST(EngineSerial, AHangingOpenStopsNeitherTheInputNorTheSilenceNorTheShutdown) {
  FakeOpener opener;
  Answer tone;
  tone.tone = true;
  opener.set(std::string("tone"), tone);
  Answer stuck;
  stuck.kind = Answer::Kind::Hang;
  opener.set(std::string("stuck"), stuck);
  Running run(std::string("tone"), 44100, opener);
  FakeOutput out(44100u);
  set_outputs(*run.engine, 44100, {&out});
  ASSERT_TRUE(run.wait_state(InputState::Ok, 30s));
  ASSERT_TRUE(drain_frames(out, 10));

  // The switch hangs: the tone keeps playing meanwhile. The open hangs until
  // released, so a second of audio arriving after it began proves the point
  // however long that second takes.
  run.engine->send(audio::cmd::SetInputDevice{std::string("stuck"), false});
  ASSERT_TRUE(opener.wait_calls(2, 30s));
  out.drain();
  run.levels->mark_seen();
  EXPECT_TRUE(drain_frames(out, 38)) << "the tone stopped during the hanging open";
  ASSERT_TRUE(run.levels->changed_for(30s));
  EXPECT_GT(run.levels->borrow()->peak_db[0], -7.0f);  // still the tone, not silence
  EXPECT_EQ(run.engine->input_status().state, InputState::Ok);
  EXPECT_TRUE(run.engine->shared()->take_outcomes().empty());  // recorded when the open completes
  EXPECT_EQ(opener.calls(), 2);

  // A restart sent behind the switch waits for its open: the tone plays on.
  run.engine->send(audio::cmd::RestartInput{});
  out.drain();
  run.levels->mark_seen();
  EXPECT_TRUE(drain_frames(out, 38)) << "the tone stopped while the restart waits";
  ASSERT_TRUE(run.levels->changed_for(30s));
  EXPECT_GT(run.levels->borrow()->peak_db[0], -7.0f);  // still the tone, not silence
  EXPECT_EQ(run.engine->input_status().state, InputState::Ok);
  EXPECT_EQ(opener.calls(), 2) << "the restart opened nothing while the switch hangs";

  // The open hangs until released, so any limit proves that the shutdown did
  // not wait for it; this one only keeps a failure from hanging the suite.
  audio::AudioEngine engine = std::move(*run.engine);
  run.engine.reset();
  EXPECT_TRUE(kb_test::finishes_within([&] { engine.shutdown(); }, 60s, [&] { opener.release_hangs(); }));
  EXPECT_EQ(engine.input_status().state, InputState::None);
  opener.release_hangs();
}

TEST(EngineSerial, ShutdownJoinsTheThreadAndLaterCallsAreHarmless) {
  FakeOpener opener;
  opener.set(std::string("a"), Answer{});
  Running run(std::string("a"), 44100, opener);
  EXPECT_EQ(run.engine->input_status().device, std::optional<std::string>("a"));

  run.engine->shutdown();

  // The processing state is gone: so is the levels channel's sender.
  EXPECT_TRUE(run.levels->is_closed());
  EXPECT_EQ(run.engine->input_status().state, InputState::None);
  run.engine->send(audio::cmd::SetGainDb{3.0f});
  EXPECT_TRUE(kb_test::finishes_within([&] { run.engine->shutdown(); }, 60s, [] {}));
}

}  // namespace
}  // namespace kb_engine_test

namespace kb_engine_test {
namespace {

// The engine with this machine's routes: the development tone opens through
// them and its audio reaches the outputs as MP3 frames.
TEST(EngineSerial, TheDevelopmentToneOpensThroughTheRealRoutesAndIsEncoded) {
  audio::EngineSettings settings;
  settings.input_device = std::string("kestrun:tone");
  settings.dev_inputs = true;
  settings.sample_rate = 44100;
  auto [tx, rx] = runtime::watch(api::Levels{});
  const Clock::time_point started = Clock::now();
  auto start = audio::AudioEngine::start(settings, std::move(tx), std::make_shared<util::Signals>());
  ASSERT_TRUE(start) << start.error();
  audio::AudioEngine engine = std::move(start).value();
  FakeOutput out(44100u);
  set_outputs(engine, 44100, {&out});
  EXPECT_TRUE(kb_test::eventually([&] { return engine.input_status().state == InputState::Ok; }, 30s))
      << (engine.input_status().error ? *engine.input_status().error : std::string("no error"));
  // The tone reaches the output as frames, and it is not silence.
  EXPECT_TRUE(kb_test::eventually([&] { return rx.borrow()->peak_db[0] > -60.0f; }, 30s)) << "the tone is silence";
  std::size_t frames = 0;
  EXPECT_TRUE(kb_test::eventually([&] { return (frames += out.drain()) >= 40; }, 30s)) << frames;
  // The tone is made in real time: never more frames than the time since the
  // start holds. (Its rate is measured by bench/engine.)
  EXPECT_LE(static_cast<double>(frames),
            real_time_frames(std::chrono::duration<double>(Clock::now() - started).count(), 44100));
  engine.shutdown();
}

}  // namespace
}  // namespace kb_engine_test
