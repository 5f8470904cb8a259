// The processing loop driven pass by pass, with a fake opener (its opens run
// on the real "input-open" thread) and fake outputs. Where only silence flows
// the passes run on a made-up clock, so no test here waits for audio time.

#include "support/engine_support.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace kb_engine_test {
namespace {

using namespace std::chrono_literals;
using api::InputState;
using audio::ProcessorTestAccess;
using Answer = FakeOpener::Answer;

// Defaults to the rig's own rate of 44100 and two channels, so a test passes arguments only when
// the format matters to it.
Answer opens(std::uint32_t rate = 44100, std::uint16_t channels = 2) {
  Answer a;
  a.rate = rate;
  a.channels = channels;
  return a;
}
Answer fails(std::string error) {
  Answer a;
  a.kind = Answer::Kind::Fail;
  a.error = std::move(error);
  return a;
}
// The open stays blocked until release_hangs(). A test that uses it has to release it, or the
// input thread stays stuck in the open.
Answer hangs() {
  Answer a;
  a.kind = Answer::Kind::Hang;
  return a;
}

// Holds one processor with everything it talks to. Nothing runs until start(), so a test can still
// change the settings and the opener's answers first. After that the test itself plays the
// processing thread, through pass(), settle() and send().
struct Rig {
  explicit Rig(std::optional<std::string> device, std::uint32_t rate = 44100) {
    settings.input_device = std::move(device);
    settings.sample_rate = rate;
    // With loudness off, the levels and gains a test reads come only from its samples and its gain
    // commands.
    settings.loudness.enabled = false;
  }
  // The processor goes first, while the opener, the shared status and the levels receiver it was
  // built with still exist.
  ~Rig() { processor.reset(); }

  audio::Processor& start() {
    // The status is built from the settings device, so it already names that device before any
    // open is asked for.
    shared = std::make_shared<audio::EngineShared>(signals, settings.input_device);
    auto [tx, rx] = runtime::watch(api::Levels{});
    levels.emplace(std::move(rx));
    processor = std::make_unique<audio::Processor>(settings, shared, std::move(tx), opener.opener());
    // The made-up clock begins at the real time, because settle() later mixes the two.
    now = Clock::now();
    return *processor;
  }
  audio::Processor& p() { return *processor; }

  // One pass `step` after the last one on the made-up clock.
  void pass(Clock::duration step = 10ms) {
    // The default step of 10 ms is 441 samples per channel at 44.1 kHz.
    now += step;
    processor->pass(now);
  }
  // Passes on the real clock until no open is in flight any more.
  void settle() {
    // Does nothing when no open is in flight, so after start() one pass() must come first to ask
    // for the open. The limit is 2500 sleeps of 2 ms, at least 5 s, before the test fails instead
    // of hanging.
    for (int i = 0; i < 2500 && ProcessorTestAccess::open_in_flight(*processor); ++i) {
      std::this_thread::sleep_for(2ms);  // poll interval; the loop waits for the open to complete
      // Passes may have pushed the made-up clock ahead of the real one. Taking the later of the
      // two keeps time moving forward by at least 1 ms a pass.
      now = std::max(now + 1ms, Clock::now());
      processor->pass(now);
    }
    // A fatal assertion in a helper leaves only the helper, so the test goes on to its own checks
    // after this one fails.
    ASSERT_FALSE(ProcessorTestAccess::open_in_flight(*processor)) << "the open never completed";
  }
  // Runs the command on the calling thread, so what it changes directly can be checked straight
  // away. Only an open needs settle() afterwards.
  void send(audio::EngineCmd cmd) { ASSERT_TRUE(processor->handle(std::move(cmd))); }
  api::InputStatus status() const { return shared->input_status(); }

  audio::EngineSettings settings;
  std::shared_ptr<util::Signals> signals = std::make_shared<util::Signals>();
  std::shared_ptr<audio::EngineShared> shared;
  std::optional<runtime::WatchReceiver<api::Levels>> levels;
  FakeOpener opener;
  std::unique_ptr<audio::Processor> processor;
  Clock::time_point now;
};

TEST(Processor, OpensTheSettingsDeviceOnTheInputThread) {
  Rig rig(std::string("a"));
  rig.opener.set(std::string("a"), opens());
  rig.start();
  // start() opens nothing: the status says Opening before the first pass has asked for the device.
  EXPECT_EQ(rig.status().state, InputState::Opening);
  rig.pass();
  rig.settle();
  const auto s = rig.status();
  EXPECT_EQ(s.state, InputState::Ok);
  EXPECT_EQ(s.device, std::optional<std::string>("a"));
  ASSERT_EQ(rig.opener.calls(), 1);
  EXPECT_NE(rig.opener.call_threads()[0], std::this_thread::get_id());
}

TEST(Processor, ASwitchAdoptsTheNewInputAndClosesTheOldOneOffThePassThread) {
  Rig rig(std::string("a"));
  rig.opener.set(std::string("a"), opens());
  rig.opener.set(std::string("b"), opens(48000, 1));
  rig.start();
  rig.pass();
  rig.settle();
  // Copied before the switch. The copy shares its close log with the running feed, so it still
  // shows the close after the processor has dropped that input.
  const FakeFeed old_feed = *rig.opener.last_feed(std::string("a"));

  rig.send(audio::cmd::SetInputDevice{std::string("b"), true});
  rig.settle();

  EXPECT_EQ(ProcessorTestAccess::input_name(rig.p()), "b");
  EXPECT_EQ(ProcessorTestAccess::desired(rig.p()), std::optional<std::string>("b"));
  EXPECT_EQ(rig.status().state, InputState::Ok);
  EXPECT_EQ(rig.status().device, std::optional<std::string>("b"));
  // The rate comes from b's answer (48000, mono), which shows that the conversion chain was set up
  // again for the new input.
  EXPECT_EQ(ProcessorTestAccess::chain(rig.p()).input_rate(), std::optional<std::uint32_t>(48000));
  const auto outcomes = rig.shared->take_outcomes();
  ASSERT_EQ(outcomes.size(), 1u);
  // An outcome holds the device in effect after the switch, the error if there was one, and the
  // persist flag handed through from the command.
  EXPECT_EQ(outcomes[0], (audio::SwitchOutcome{std::string("b"), std::nullopt, true}));
  // The old input is closed on the input thread, which may still be at it when settle() returns,
  // hence the wait.
  ASSERT_TRUE(kb_test::eventually([&] { return old_feed.closed(); }));
  // The thread that opened the input must also be the one that closes it.
  EXPECT_EQ(old_feed.close_log->closed_on.load(), rig.opener.call_threads()[0]);
}

TEST(Processor, ASwitchToTheOpenDeviceSucceedsWithoutReopening) {
  Rig rig(std::string("a"));
  rig.opener.set(std::string("a"), opens());
  rig.start();
  rig.pass();
  rig.settle();
  // Even a switch that has nothing to do must record an outcome, or whoever waits for the answer
  // to the command would get none.
  rig.send(audio::cmd::SetInputDevice{std::string("a"), false});
  rig.settle();
  EXPECT_EQ(rig.opener.calls(), 1);
  const auto outcomes = rig.shared->take_outcomes();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0], (audio::SwitchOutcome{std::string("a"), std::nullopt, false}));
}

TEST(Processor, AFailedSwitchKeepsTheWorkingInput) {
  Rig rig(std::string("a"));
  rig.opener.set(std::string("a"), opens());
  rig.opener.set(std::string("c"), fails("device busy"));
  rig.start();
  rig.pass();
  rig.settle();
  // Starts after the first open, so it holds only what the switch logs.
  kb_test::CapturedLog log;

  rig.send(audio::cmd::SetInputDevice{std::string("c"), true});
  rig.settle();

  EXPECT_EQ(ProcessorTestAccess::input_name(rig.p()), "a");
  EXPECT_EQ(ProcessorTestAccess::desired(rig.p()), std::optional<std::string>("a"));
  EXPECT_EQ(rig.status().state, InputState::Ok);
  const auto outcomes = rig.shared->take_outcomes();
  ASSERT_EQ(outcomes.size(), 1u);
  // The device is a, the input still in use, while the error text names c, the one that failed.
  EXPECT_EQ(outcomes[0], (audio::SwitchOutcome{std::string("a"), std::string("could not open c: device busy"), true}));
  EXPECT_TRUE(log.contains("input switch to c failed, keeping the current input: device busy", "warning"))
      << log.all_text();
}

// With no working input to fall back on, a failed switch still changes the wanted device. Going
// back to a would only retry a device that has already failed.
TEST(Processor, AFailedSwitchWithoutInputMakesTheNewDeviceTheOneRetried) {
  Rig rig(std::string("a"));
  rig.opener.set(std::string("a"), fails("a is gone"));
  rig.opener.set(std::nullopt, fails("no default"));
  rig.start();
  rig.pass();
  rig.settle();
  EXPECT_EQ(rig.status().state, InputState::Lost);
  EXPECT_EQ(rig.status().error, std::optional<std::string>("a is gone"));

  // No device name means the default input, which the error text below spells out as "default
  // input".
  rig.send(audio::cmd::SetInputDevice{std::nullopt, false});
  rig.settle();
  // The time of the last pass settle() made, the one that saw the open fail. The retry delay is
  // measured against it.
  const Clock::time_point failed_at = rig.now;

  EXPECT_EQ(ProcessorTestAccess::desired(rig.p()), std::nullopt);
  const auto s = rig.status();
  EXPECT_EQ(s.state, InputState::Lost);
  EXPECT_EQ(s.device, std::nullopt);
  EXPECT_EQ(s.error, std::optional<std::string>("no default"));
  EXPECT_EQ(s.error_code, std::optional<std::string>("device_unavailable"));
  const auto outcomes = rig.shared->take_outcomes();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0],
            (audio::SwitchOutcome{std::nullopt, std::string("could not open default input: no default"), false}));
  const auto next = ProcessorTestAccess::next_open(rig.p());
  // The delay is 2 s. The lower bound leaves 100 ms, as the delay may count from slightly before
  // that last pass.
  EXPECT_GT(next, failed_at + 1900ms);
  EXPECT_LE(next, failed_at + 2000ms);

  // The retry, 2 s later, asks for the new device.
  const int calls = rig.opener.calls();
  // Reaches failed_at + 1900 ms, still before the retry is due. The next step of 200 ms reaches
  // 2100 ms, just past it.
  rig.pass(1900ms);
  EXPECT_FALSE(ProcessorTestAccess::open_in_flight(rig.p()));
  rig.pass(200ms);
  rig.settle();
  EXPECT_EQ(rig.opener.calls(), calls + 1);
}

TEST(Processor, RestartShowsOpeningAtOnceThenReopens) {
  Rig rig(std::string("a"));
  rig.opener.set(std::string("a"), opens());
  rig.start();
  rig.pass();
  rig.settle();
  const FakeFeed first = *rig.opener.last_feed(std::string("a"));
  kb_test::CapturedLog log;

  rig.send(audio::cmd::RestartInput{});
  // Checked before any pass: the command itself sets the state, so the status never shows Ok for
  // an input that is about to be closed.
  EXPECT_EQ(rig.status().state, InputState::Opening);
  EXPECT_TRUE(log.contains("audio engine restart", "info"));
  // The restart asks for the reopen as of the real clock: the next pass
  // comes no earlier, however long the machine took to get here.
  rig.now = std::max(rig.now, Clock::now());
  rig.pass();
  rig.settle();

  EXPECT_EQ(rig.status().state, InputState::Ok);
  EXPECT_EQ(rig.opener.calls(), 2);
  EXPECT_TRUE(kb_test::eventually([&] { return first.closed(); }));
  // The last feed is now the second one. Only the first may be closed, or the restart would have
  // shut its own new input.
  EXPECT_FALSE(rig.opener.last_feed(std::string("a"))->closed());
}

// Two input commands sent while the first one's open is still under way
// (slow: it hangs until released). Each takes effect in turn, as if the open
// had been instant: the second waits, and every switch records its outcome.
TEST(Processor, InputCommandsTakeEffectInTheOrderSent) {
  using Cmd = audio::EngineCmd;
  using audio::cmd::RestartInput;
  using audio::cmd::SetInputDevice;
  using Outcome = audio::SwitchOutcome;
  using Opt = std::optional<std::string>;
  // The commands are functions, so that each run builds a fresh one to move into send() while the
  // table stays const.
  struct Case {
    std::string name;
    std::function<Cmd()> first, second;
    std::string slow;     // the device whose open hangs
    Answer slow_answer;   // what that open gives once released
    std::vector<Opt> opened;  // the opens asked for after the commands, in order
    std::vector<Outcome> outcomes;
    std::string input;    // the input open at the end
  };
  // Take the second case: slow fails, so a stays wanted, and the held restart then reopens a. The
  // opens are slow, a, and the one outcome names a with the error. A restart records no outcome of
  // its own, so the cases with a restart list one and those with two switches list two.
  const Case cases[] = {
      {"switch then restart", [] { return Cmd{SetInputDevice{"slow", true}}; }, [] { return Cmd{RestartInput{}}; },
       "slow", opens(), {"slow", "slow"}, {Outcome{"slow", std::nullopt, true}}, "slow"},
      {"switch that fails then restart", [] { return Cmd{SetInputDevice{"slow", true}}; },
       [] { return Cmd{RestartInput{}}; }, "slow", fails("device busy"), {"slow", "a"},
       {Outcome{"a", "could not open slow: device busy", true}}, "a"},
      {"restart then switch", [] { return Cmd{RestartInput{}}; }, [] { return Cmd{SetInputDevice{"b", true}}; }, "a",
       opens(), {"a", "b"}, {Outcome{"b", std::nullopt, true}}, "b"},
      {"restart then a switch that fails", [] { return Cmd{RestartInput{}}; },
       [] { return Cmd{SetInputDevice{"c", true}}; }, "a", opens(), {"a", "c"},
       {Outcome{"a", "could not open c: device busy", true}}, "a"},
      {"switch then switch", [] { return Cmd{SetInputDevice{"slow", false}}; },
       [] { return Cmd{SetInputDevice{"b", true}}; }, "slow", opens(), {"slow", "b"},
       {Outcome{"slow", std::nullopt, false}, Outcome{"b", std::nullopt, true}}, "b"},
      {"switch then switch back", [] { return Cmd{SetInputDevice{"slow", true}}; },
       [] { return Cmd{SetInputDevice{"a", true}}; }, "slow", opens(), {"slow", "a"},
       {Outcome{"slow", std::nullopt, true}, Outcome{"a", std::nullopt, true}}, "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(std::string("a"));
    rig.opener.set(std::string("a"), opens());
    rig.opener.set(std::string("b"), opens());
    rig.opener.set(std::string("c"), fails("device busy"));
    rig.start();
    rig.pass();
    rig.settle();
    ASSERT_EQ(ProcessorTestAccess::input_name(rig.p()), "a");
    // The opens made so far belong to the setup. Later checks count from here.
    const int before = rig.opener.calls();

    // Set only after the first open has finished, because in the restart cases the slow device is
    // a itself.
    rig.opener.set(c.slow, hangs());
    rig.send(c.first());
    rig.pass();
    // Waits until the opener has really been called, so the second command is sure to arrive in
    // the middle of the open.
    ASSERT_TRUE(rig.opener.wait_calls(before + 1));
    rig.send(c.second());
    // Several passes give a command that was wrongly let through the chance to start its open and
    // be caught below.
    for (int i = 0; i < 5; ++i) rig.pass();
    EXPECT_EQ(rig.opener.calls(), before + 1) << "the second command did not wait";
    EXPECT_EQ(ProcessorTestAccess::held(rig.p()), 1u);
    EXPECT_TRUE(rig.shared->take_outcomes().empty());

    // The new answer must be in place before the release, as it is what the freed open is to give.
    // It also keeps a second open of the same device from hanging again.
    rig.opener.set(c.slow, c.slow_answer);
    rig.opener.release_hangs();
    // One settle() covers both opens only if the held command has its own open in flight by the
    // end of the pass that finishes the first. Otherwise the loop would stop too early.
    rig.settle();

    const auto devices = rig.opener.call_devices();
    EXPECT_EQ(std::vector<Opt>(devices.begin() + before, devices.end()), c.opened);
    EXPECT_EQ(rig.shared->take_outcomes(), c.outcomes);
    EXPECT_EQ(ProcessorTestAccess::input_name(rig.p()), c.input);
    // The wanted device must match the open one. If they differed, a later restart or retry would
    // go to the wrong device.
    EXPECT_EQ(ProcessorTestAccess::desired(rig.p()), Opt(c.input));
    EXPECT_EQ(rig.status().state, InputState::Ok);
    EXPECT_EQ(rig.status().device, Opt(c.input));
    EXPECT_EQ(ProcessorTestAccess::held(rig.p()), 0u);
  }
}

TEST(Processor, AHangingOpenDoesNotStopTheSilence) {
  Rig rig(std::string("stuck"));
  rig.opener.set(std::string("stuck"), hangs());
  rig.start();
  FakeOutput out(rig.settings.sample_rate);
  rig.send(audio::cmd::SetOutputs{});
  std::vector<audio::OutputGroup> groups;
  groups.push_back(make_group(rig.settings.sample_rate, {&out}));
  rig.send(audio::cmd::SetOutputs{std::move(groups)});
  std::size_t frames = 0;
  for (int i = 0; i < 100; ++i) {
    rig.pass();
    frames += out.drain();
  }
  EXPECT_TRUE(ProcessorTestAccess::open_in_flight(rig.p()));
  EXPECT_EQ(rig.status().state, InputState::Opening);
  EXPECT_GE(frames, 30u);  // one second of silence is 38 frames, less the encoder's delay
  // Frees the input thread, still blocked in the open, before the rig is torn down.
  rig.opener.release_hangs();
}

TEST(Processor, InputSilentForExactlyTwoSecondsIsNotLostButAtTwoPointOneIs) {
  Rig rig(std::string("a"));
  rig.opener.set(std::string("a"), opens());
  rig.start();
  rig.pass();
  rig.settle();
  auto health = ProcessorTestAccess::health(rig.p());
  ASSERT_TRUE(health);
  // Puts the last delivery exactly at health->start, so the silence at start + 2000 ms is 2000 ms,
  // however long the open took.
  health->last_data_ms.store(0);
  kb_test::CapturedLog log;

  // The limit itself still counts as alive; only a longer silence loses the input.
  rig.p().check_health(health->start + 2000ms);
  EXPECT_TRUE(ProcessorTestAccess::has_input(rig.p()));

  const auto at = health->start + 2100ms;
  rig.p().check_health(at);
  EXPECT_FALSE(ProcessorTestAccess::has_input(rig.p()));
  const auto s = rig.status();
  EXPECT_EQ(s.state, InputState::Lost);
  EXPECT_EQ(s.device, std::optional<std::string>("a"));
  EXPECT_EQ(s.error, std::optional<std::string>("no audio from the input for 2.1 s"));
  // The retry is counted from the time handed to check_health, not from a clock read of its own,
  // so the match can be exact.
  EXPECT_EQ(ProcessorTestAccess::next_open(rig.p()), at + 2s);
  EXPECT_TRUE(log.contains("input lost: no audio from the input for 2.1 s device=a", "warning")) << log.all_text();
}

TEST(Processor, AFailedInputIsLostWithItsFirstError) {
  Rig rig(std::nullopt);
  rig.opener.set(std::nullopt, opens());
  rig.start();
  rig.pass();
  rig.settle();
  auto health = ProcessorTestAccess::health(rig.p());
  ASSERT_TRUE(health);
  health->fail("device unplugged");
  health->fail("later");
  // The time does not matter here: a reported failure loses the input at once, without waiting for
  // two seconds of silence.
  rig.p().check_health(Clock::now());
  const auto s = rig.status();
  EXPECT_EQ(s.state, InputState::Lost);
  // No device chosen: the status names the input that was lost.
  EXPECT_EQ(s.device, std::optional<std::string>("default"));
  EXPECT_EQ(s.error, std::optional<std::string>("device unplugged"));
}

// Reads the targets straight after each command, with no pass in between, so no gain ramp is
// involved.
TEST(Processor, GainAndLoudnessCommandsAreClamped) {
  Rig rig(std::nullopt);
  rig.start();
  const auto& chain = ProcessorTestAccess::chain(rig.p());
  rig.send(audio::cmd::SetGainDb{50.0f});
  // 50 dB is cut to 20 dB, and 10^(20/20) is a factor of 10.
  EXPECT_FLOAT_EQ(chain.gain_target(), 10.0f);
  rig.send(audio::cmd::SetGainDb{-60.0f});
  // -60 dB is raised to -30 dB: 10^(-30/20) = 10^-1.5, about 0.0316.
  EXPECT_NEAR(chain.gain_target(), std::pow(10.0f, -1.5f), 1e-7);

  struct Case {
    float target, max_gain;
    double want_target, want_max;
  };
  // The target is kept within -24 to -9 and the maximum gain within 0 to 12. A target that is not
  // a number becomes -16, since comparisons with NaN are false and a plain clamp would let it
  // through. An infinite maximum gain ends at the upper limit, 12.
  const Case cases[] = {{NAN, 6.0f, -16.0, 6.0}, {-30.0f, 20.0f, -24.0, 12.0}, {-5.0f, -3.0f, -9.0, 0.0},
                        {-18.0f, INFINITY, -18.0, 12.0}};
  for (const Case& c : cases) {
    rig.send(audio::cmd::SetLoudness{c.target, c.max_gain, true});
    EXPECT_EQ(chain.leveller().target_lufs(), c.want_target) << c.target;
    EXPECT_EQ(chain.leveller().max_gain_db(), c.want_max) << c.max_gain;
  }
}

TEST(Processor, GainRampsBackToExactlyOneAndThenLeavesBlocksUntouched) {
  Rig rig(std::string("none"));
  rig.start();
  rig.send(audio::cmd::SetGainDb{6.0f});
  for (int i = 0; i < 20; ++i) rig.pass();
  rig.send(audio::cmd::SetGainDb{0.0f});
  for (int i = 0; i < 100; ++i) rig.pass();  // 1 s: fifty time constants
  // Exact on purpose: a ramp that only creeps towards its target could stay a rounding step away
  // from 1.0.
  EXPECT_EQ(ProcessorTestAccess::chain(rig.p()).gain(), 1.0f);
}

TEST(Processor, SilenceFollowsTheClockAndAStallGivesOneSecondAtMost) {
  Rig rig(std::string("none"));
  rig.start();
  FakeOutput out(rig.settings.sample_rate);
  std::vector<audio::OutputGroup> groups;
  groups.push_back(make_group(rig.settings.sample_rate, {&out}));
  rig.send(audio::cmd::SetOutputs{std::move(groups)});
  std::size_t frames = 0;
  for (int i = 0; i < 1000; ++i) {  // 10 s in passes of 10 ms
    rig.pass();
    // Emptied after each pass, so a bounded queue never fills and no frame goes missing from the
    // count.
    frames += out.drain();
  }
  // 10 s at 44.1 kHz is 382.8 frames of 1,152 samples; the encoder holds some back.
  EXPECT_GE(frames, 380u);
  EXPECT_LE(frames, 383u);

  // Only 1 s of the 3 s is made up: 44100 / 1152 is about 38.3 frames. The bounds allow for part
  // of a frame held over from before and after.
  rig.pass(3s);
  const std::size_t after_stall = out.drain();
  EXPECT_GE(after_stall, 37u);
  EXPECT_LE(after_stall, 40u);
  rig.pass();
  // A 10 ms pass fills less than half a frame, so more than one frame here would mean the stall
  // was still being caught up.
  EXPECT_LE(out.drain(), 1u);  // the other two seconds were dropped
}

TEST(Processor, LevelsEveryFiftyMillisecondsOfAudio) {
  Rig rig(std::string("none"));
  rig.start();
  int published = 0;
  for (int i = 0; i < 100; ++i) {
    rig.pass();
    // The flag stays set until mark_seen(), so without that call each later pass would count the
    // same levels again.
    if (rig.levels->has_changed()) {
      ++published;
      rig.levels->mark_seen();
    }
  }
  // 1 s of audio holds 20 spans of 50 ms, five passes each. The lower bound lets the last one fall
  // just outside the loop.
  EXPECT_GE(published, 19);
  EXPECT_LE(published, 20);
  // Silence reads as the floor of -120 dB, not as minus infinity.
  EXPECT_EQ(rig.levels->borrow()->peak_db[0], -120.0f);
}

TEST(Processor, AFullQueueMarksThatOutputOverBudgetAndTheOthersKeepEveryFrame) {
  Rig rig(std::string("none"));
  rig.start();
  FakeOutput stuck(std::size_t{2}, true);
  FakeOutput first(std::size_t{1000}, true);
  FakeOutput second(std::size_t{1000}, true);
  FakeOutput idle(std::size_t{1000}, false);
  std::vector<audio::OutputGroup> groups;
  // The full output comes first and the idle one sits between the two good ones, so a send loop
  // that stopped at either would starve an output behind it.
  groups.push_back(make_group(rig.settings.sample_rate, {&stuck, &first, &idle, &second}));
  rig.send(audio::cmd::SetOutputs{std::move(groups)});
  std::size_t got_first = 0, got_second = 0;
  for (int i = 0; i < 200; ++i) {
    rig.pass();
    got_first += first.drain();
    got_second += second.drain();
  }
  EXPECT_TRUE(stuck.shared->over_budget.load());
  EXPECT_FALSE(stuck.shared->connected.load());
  // The two frames queued before the overflow stay readable; the output gets nothing after them.
  EXPECT_EQ(stuck.drain(), 2u);
  // 200 passes are 2 s, about 76.6 frames, less what the encoder holds back.
  EXPECT_GE(got_first, 70u);
  EXPECT_EQ(got_second, got_first);
  EXPECT_FALSE(first.shared->over_budget.load());
  EXPECT_TRUE(first.shared->connected.load());
  EXPECT_EQ(idle.drain(), 0u);
}

TEST(Processor, NewOutputsReplaceTheOldAndReleaseTheirFeeds) {
  Rig rig(std::string("none"));
  rig.start();
  FakeOutput old_out(rig.settings.sample_rate);
  FakeOutput new_out(rig.settings.sample_rate);
  std::vector<audio::OutputGroup> groups;
  groups.push_back(make_group(rig.settings.sample_rate, {&old_out}));
  old_out.feed.reset();  // the group holds the only sender now
  rig.send(audio::cmd::SetOutputs{std::move(groups)});
  for (int i = 0; i < 20; ++i) rig.pass();
  EXPECT_GT(old_out.drain(), 0u);

  std::vector<audio::OutputGroup> next;
  next.push_back(make_group(rig.settings.sample_rate, {&new_out}));
  rig.send(audio::cmd::SetOutputs{std::move(next)});
  // No pass has run since the command: the old senders must be gone as soon as it returns. The
  // queue was emptied above, so nothing is left to come before Closed.
  auto closed = old_out.frames->try_recv();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), runtime::RecvError::Closed);
  for (int i = 0; i < 20; ++i) rig.pass();
  EXPECT_GT(new_out.drain(), 0u);

  rig.send(audio::cmd::SetOutputs{});
  for (int i = 0; i < 20; ++i) rig.pass();
  // Only the lack of frames is checked here, not Closed, because new_out still holds its own
  // sender.
  EXPECT_EQ(new_out.drain(), 0u);
}

TEST(Processor, ASilenceTolerantInputFallsBackToSilenceAfterAQuarterSecond) {
  for (const bool tolerant : {true, false}) {
    Rig rig(std::string("app"));
    Answer answer = opens();
    answer.silence_tolerant = tolerant;
    rig.opener.set(std::string("app"), answer);
    rig.start();
    FakeOutput out(rig.settings.sample_rate);
    std::vector<audio::OutputGroup> groups;
    groups.push_back(make_group(rig.settings.sample_rate, {&out}));
    rig.send(audio::cmd::SetOutputs{std::move(groups)});
    rig.pass();
    rig.settle();
    // Throws away the silence made while the input was still being opened.
    out.drain();
    auto health = ProcessorTestAccess::health(rig.p());
    ASSERT_TRUE(health);
    // Counts the silence from health->start. The loop below takes its pass times from the same
    // point, so each one is the exact length of the silence.
    health->last_data_ms.store(0);
    std::size_t frames = 0;
    for (auto at = 20ms; at <= 1500ms; at += 10ms) {
      rig.p().pass(health->start + at);
      frames += out.drain();
      // A silence of exactly 250 ms is still waited out, for both kinds of input.
      if (at == 250ms) {
        EXPECT_EQ(frames, 0u) << tolerant;
      }
    }
    if (tolerant) {
      // 1.25 s is about 47.8 frames; the margin covers the encoder's delay.
      EXPECT_GE(frames, 40u);  // 1.25 s of silence
    } else {
      EXPECT_EQ(frames, 0u);
    }
    // 1.5 s is under the two-second limit, so neither input is lost, not even the one that gives
    // no frames.
    EXPECT_EQ(rig.status().state, InputState::Ok);
  }
}

TEST(Processor, MonoAndManyChannelInputsBecomeStereo) {
  struct Case {
    std::uint16_t channels;
    std::vector<float> frame;  // one frame, repeated
    float left_db, right_db;
  };
  // A peak of 0.5 is 20 * log10(0.5) = -6.02 dB and 0.25 is -12.04 dB. Mono goes to both sides. Of
  // six channels the first two are kept; the rest are at full scale, so mixing in any of them
  // would show in the peaks.
  const Case cases[] = {{1, {0.5f}, -6.0206f, -6.0206f},
                        {6, {0.5f, 0.25f, 1.0f, 1.0f, 1.0f, 1.0f}, -6.0206f, -12.0412f}};
  for (const Case& c : cases) {
    Rig rig(std::string("m"));
    rig.opener.set(std::string("m"), opens(44100, c.channels));
    rig.start();
    rig.pass();
    rig.settle();
    FakeFeed feed = *rig.opener.last_feed(std::string("m"));
    std::vector<float> samples;
    // 4410 frames are 100 ms, enough for the 50 ms of audio that a levels update needs.
    for (int i = 0; i < 4410; ++i) samples.insert(samples.end(), c.frame.begin(), c.frame.end());
    ASSERT_EQ(feed.push(samples), samples.size());
    // Clears levels published from silence during the open, so the change seen below comes from
    // the pushed samples.
    rig.levels->mark_seen();
    rig.p().pass(Clock::now());
    ASSERT_TRUE(rig.levels->has_changed());
    const api::Levels levels = *rig.levels->borrow();
    EXPECT_NEAR(levels.peak_db[0], c.left_db, 0.05) << c.channels;
    EXPECT_NEAR(levels.peak_db[1], c.right_db, 0.05) << c.channels;
  }
}

TEST(Processor, StoppingClosesTheInputDropsTheOutputsAndEndsTheStatus) {
  Rig rig(std::string("a"));
  rig.opener.set(std::string("a"), opens());
  rig.start();
  FakeOutput out(rig.settings.sample_rate);
  std::vector<audio::OutputGroup> groups;
  groups.push_back(make_group(rig.settings.sample_rate, {&out}));
  // Leaves the group with the only sender, so the receiver can report Closed once the processor
  // drops its outputs.
  out.feed.reset();
  rig.send(audio::cmd::SetOutputs{std::move(groups)});
  rig.pass();
  rig.settle();
  const FakeFeed feed = *rig.opener.last_feed(std::string("a"));

  rig.p().stop();

  // Read without waiting, unlike after a switch: stop() must not return before the input is
  // closed.
  EXPECT_TRUE(feed.closed());  // the input thread finished its closes before it ended
  const auto s = rig.status();
  EXPECT_EQ(s.state, InputState::None);
  // The status keeps naming the device, though nothing is open any more.
  EXPECT_EQ(s.device, std::optional<std::string>("a"));
  EXPECT_FALSE(s.error);
  // Frames still queued would be received before Closed, so they are taken out first.
  out.drain();
  auto closed = out.frames->try_recv();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), runtime::RecvError::Closed);
}

}  // namespace
}  // namespace kb_engine_test
