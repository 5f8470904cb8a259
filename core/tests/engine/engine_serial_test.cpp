// The engine on its own threads in real time: frame and level rates, input
// loss and reopening on the wall clock, a hanging open, and the handle's
// shutdown. Timed, so the suites run alone.

#include "support/engine_support.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>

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

// Drains the outputs until `until`, returning the frames each received.
std::vector<std::size_t> drain_until(Clock::time_point until, const std::vector<FakeOutput*>& outputs) {
  std::vector<std::size_t> got(outputs.size(), 0);
  while (Clock::now() < until) {
    for (std::size_t i = 0; i < outputs.size(); ++i) got[i] += outputs[i]->drain();
    std::this_thread::sleep_for(2ms);
  }
  for (std::size_t i = 0; i < outputs.size(); ++i) got[i] += outputs[i]->drain();
  return got;
}

void expect_frame_rate(std::size_t frames, std::uint32_t rate, double seconds) {
  const double want = seconds * rate / 1152.0;
  EXPECT_NEAR(static_cast<double>(frames), want, want * 0.01) << "at " << rate << " Hz";
}

TEST(EngineSerial, AToneAt44100ReachesTwoOutputsAtTheFrameRateWithLevelsEveryFiftyMilliseconds) {
  FakeOpener opener;
  Answer tone;
  tone.tone = true;  // a 1 kHz sine of amplitude 0.5 in real time
  opener.set(std::string("tone"), tone);
  Running run(std::string("tone"), 44100, opener);
  FakeOutput a(44100u), b(44100u);
  set_outputs(*run.engine, 44100, {&a, &b});
  ASSERT_TRUE(run.wait_state(InputState::Ok));
  drain_until(Clock::now() + 500ms, {&a, &b});  // past the encoder's delay

  std::atomic<int> published{0};
  std::atomic<bool> counting{true};
  std::optional<api::Levels> last;
  std::thread counter([&] {
    run.levels->mark_seen();
    while (counting.load()) {
      if (run.levels->changed_for(20ms)) {
        last = *run.levels->borrow_and_mark();
        published.fetch_add(1);
      }
    }
  });
  const auto got = drain_until(Clock::now() + 10s, {&a, &b});
  counting.store(false);
  counter.join();

  expect_frame_rate(got[0], 44100, 10.0);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_NEAR(published.load(), 200, 5);
  ASSERT_TRUE(last);
  // A sine of amplitude 0.5: peak 20 log10(0.5), RMS 20 log10(0.5 / sqrt 2).
  for (int ch = 0; ch < 2; ++ch) {
    EXPECT_NEAR(last->peak_db[ch], 20.0 * std::log10(0.5), 0.05);
    EXPECT_NEAR(last->rms_db[ch], 20.0 * std::log10(0.5 / std::sqrt(2.0)), 0.05);
  }
  EXPECT_EQ(last->gain_reduction_db, 0.0f);
  const api::Levels stats = run.engine->shared()->stats();
  EXPECT_NEAR(stats.peak_db[0], 20.0 * std::log10(0.5), 0.05);
}

TEST(EngineSerial, WithoutAnInputAt48000SilenceFramesFlowInRealTime) {
  FakeOpener opener;
  opener.set(std::nullopt, Answer{Answer::Kind::Fail, 0, 0, false, false, "no capture device"});
  Running run(std::nullopt, 48000, opener);
  FakeOutput a(48000u), b(48000u);
  set_outputs(*run.engine, 48000, {&a, &b});
  ASSERT_TRUE(run.wait_state(InputState::Lost));
  EXPECT_EQ(run.engine->input_status().error, std::optional<std::string>("no capture device"));
  drain_until(Clock::now() + 500ms, {&a, &b});

  const auto got = drain_until(Clock::now() + 10s, {&a, &b});

  expect_frame_rate(got[0], 48000, 10.0);
  EXPECT_EQ(got[0], got[1]);
}

TEST(EngineSerial, AnInputThatDeliversNothingIsLostAfterTwoSecondsAndRetriedEveryTwo) {
  FakeOpener opener;
  opener.set(std::string("mic"), Answer{});  // opens, then the test feeds it nothing
  Running run(std::string("mic"), 44100, opener);
  ASSERT_TRUE(run.wait_state(InputState::Ok));
  const Clock::time_point opened = opener.call_times().at(0);
  opener.set(std::string("mic"), Answer{Answer::Kind::Fail, 0, 0, false, false, "mic unplugged"});

  ASSERT_TRUE(run.wait_state(InputState::Lost));
  const Clock::time_point lost = Clock::now();
  EXPECT_EQ(run.engine->input_status().error.value_or("").rfind("no audio from the input for 2.", 0), 0u)
      << run.engine->input_status().error.value_or("");
  EXPECT_GE(lost - opened, 2000ms);
  EXPECT_LT(lost - opened, 2300ms);

  ASSERT_TRUE(opener.wait_calls(3, 6s));
  const auto times = opener.call_times();
  EXPECT_NEAR(std::chrono::duration<double>(times[2] - times[1]).count(), 2.0, 0.15);
  EXPECT_EQ(run.engine->input_status().error, std::optional<std::string>("mic unplugged"));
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
  ASSERT_TRUE(run.wait_state(InputState::Ok));
  drain_until(Clock::now() + 300ms, {&out});

  // The switch hangs: the tone keeps playing meanwhile.
  run.engine->send(audio::cmd::SetInputDevice{std::string("stuck"), false});
  ASSERT_TRUE(opener.wait_calls(2));
  run.levels->mark_seen();
  const auto during_switch = drain_until(Clock::now() + 1s, {&out});
  EXPECT_GE(during_switch[0], 36u);
  EXPECT_GT(run.levels->borrow()->peak_db[0], -7.0f);  // still the tone, not silence
  EXPECT_EQ(run.engine->input_status().state, InputState::Ok);
  EXPECT_TRUE(run.engine->shared()->take_outcomes().empty());  // recorded when the open completes

  // A restart sent behind the switch waits for its open: the tone plays on.
  run.engine->send(audio::cmd::RestartInput{});
  const auto during_restart = drain_until(Clock::now() + 1s, {&out});
  EXPECT_GE(during_restart[0], 36u);
  EXPECT_EQ(run.engine->input_status().state, InputState::Ok);
  EXPECT_EQ(opener.calls(), 2);

  audio::AudioEngine engine = std::move(*run.engine);
  run.engine.reset();
  EXPECT_TRUE(kb_test::finishes_within([&] { engine.shutdown(); }, 2s, [] {}));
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
  EXPECT_TRUE(kb_test::finishes_within([&] { run.engine->shutdown(); }, 1s, [] {}));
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
  auto started = audio::AudioEngine::start(settings, std::move(tx), std::make_shared<util::Signals>());
  ASSERT_TRUE(started) << started.error();
  audio::AudioEngine engine = std::move(started).value();
  FakeOutput out(44100u);
  set_outputs(engine, 44100, {&out});
  EXPECT_TRUE(kb_test::eventually([&] { return engine.input_status().state == InputState::Ok; }, 5s))
      << (engine.input_status().error ? *engine.input_status().error : std::string("no error"));
  drain_until(Clock::now() + 500ms, {&out});
  const auto got = drain_until(Clock::now() + 3s, {&out});
  // Frames flow in real time; over a 3 s window the edges alone are worth a
  // frame or two (the rate itself is held to 1 % over 10 s above).
  EXPECT_NEAR(static_cast<double>(got[0]), 3.0 * 44100 / 1152.0, 3.0);
  EXPECT_GT(rx.borrow()->peak_db[0], -60.0f) << "the tone is not silence";
  engine.shutdown();
}

}  // namespace
}  // namespace kb_engine_test
