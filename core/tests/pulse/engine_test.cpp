// The engine on this machine's routes with a private sound server: switching
// between the test tone and a sound-server input while running, and a server
// that hangs during an open. Each check waits for the frames or levels it
// looks at; how fast they come is measured by bench/engine.

#include "audio/engine.hpp"
#include "support/engine_support.hpp"
#include "pulse/fake_pulse.hpp"
#include "support/pulse_server.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace kb_pulse_test {
namespace {

using namespace std::chrono_literals;
using kb_engine_test::FakeOutput;
using kb_test::PulseServer;
namespace audio = kestrun_broadcaster_core::audio;
namespace api = kestrun_broadcaster_core::api;
namespace runtime = kestrun_broadcaster_core::runtime;
namespace util = kestrun_broadcaster_core::util;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRate = 44100;

struct Engine {
  Engine() {
    audio::EngineSettings settings;
    settings.input_device = std::string("kestrun:tone");
    settings.dev_inputs = true;
    settings.sample_rate = kRate;
    settings.loudness.enabled = false;
    auto [tx, rx] = runtime::watch(api::Levels{});
    levels.emplace(std::move(rx));
    auto started = audio::AudioEngine::start(settings, std::move(tx), std::make_shared<util::Signals>());
    EXPECT_TRUE(started) << started.error();
    engine.emplace(std::move(started).value());
    std::vector<audio::OutputGroup> groups;
    groups.push_back(kb_engine_test::make_group(kRate, {&out}));
    engine->send(audio::cmd::SetOutputs{std::move(groups)});
  }
  ~Engine() {
    if (engine) engine->shutdown();
  }

  // Every wait drains the output as it goes, as a stream output would: its
  // queue never fills, so any frame the engine drops for it is a fault.
  bool wait_input(const std::string& device, std::chrono::milliseconds limit = 30s) {
    return kb_test::eventually(
        [&] {
          out.drain();
          const auto s = engine->input_status();
          return s.state == api::InputState::Ok && s.device == std::optional<std::string>(device);
        },
        limit);
  }

  // Drains the output until `n` more frames have come (true) or `limit` passed.
  bool frames(std::size_t n, std::chrono::milliseconds limit = 30s) {
    std::size_t got = 0;
    return kb_test::eventually([&] { return (got += out.drain()) >= n; }, limit);
  }
  // Waits until the levels show a peak within 0.2 dB of `db`.
  bool wait_peak(float db, std::chrono::milliseconds limit = 30s) {
    return kb_test::eventually(
        [&] {
          out.drain();
          return std::abs(peak_db() - db) < 0.2f;
        },
        limit);
  }
  // No frame was dropped from the output's queue: it never fell so far behind
  // that the engine cut it off.
  void expect_unbroken(const char* when) {
    EXPECT_TRUE(out.shared->connected.load()) << when;
    EXPECT_FALSE(out.shared->over_budget.load()) << when;
  }

  float peak_db() { return levels->borrow()->peak_db[0]; }

  FakeOutput out{kRate};
  std::optional<runtime::WatchReceiver<api::Levels>> levels;
  std::optional<audio::AudioEngine> engine;
};

TEST(PulseEngineSerial, TheToneAndASoundServerInputSwitchWhileFramesKeepFlowing) {
  PulseServer server;
  PulseServer::Use use(server);
  auto player = server.play("Tone Player", server.tone_file("a440", 440, 0.5, 60));
  server.wait_streams("Tone Player", 1);

  Engine e;
  ASSERT_TRUE(e.wait_input("kestrun:tone", 30s));
  EXPECT_TRUE(e.wait_peak(-12.0f)) << e.peak_db();
  ASSERT_TRUE(e.frames(10));

  // Frames flow through the switch and after it, from the played sine of
  // amplitude 0.5, and none is dropped on the way.
  e.engine->send(audio::cmd::SetInputDevice{std::string("loopback:Main Output"), false});
  ASSERT_TRUE(e.wait_input("loopback:Main Output", 30s));
  EXPECT_TRUE(e.wait_peak(-6.02f)) << e.peak_db();
  EXPECT_TRUE(e.frames(20)) << "frames stopped after switching to the sound server";
  e.expect_unbroken("switching to the sound server");
  EXPECT_EQ(e.engine->shared()->take_outcomes(),
            (std::vector<audio::SwitchOutcome>{{std::string("loopback:Main Output"), std::nullopt, false}}));

  e.engine->send(audio::cmd::SetInputDevice{std::string("kestrun:tone"), false});
  ASSERT_TRUE(e.wait_input("kestrun:tone", 30s));
  EXPECT_TRUE(e.wait_peak(-12.0f)) << e.peak_db();
  EXPECT_TRUE(e.frames(20)) << "frames stopped after switching back to the tone";
  e.expect_unbroken("switching back to the tone");
}

TEST(PulseEngineSerial, AServerThatHangsDuringAnOpenStopsNoFrames) {
  Engine e;
  ASSERT_TRUE(e.wait_input("kestrun:tone", 30s));
  ASSERT_TRUE(e.frames(10));

  FakePulse hung([](const Request&) { return std::nullopt; });
  kb_test::EnvOverride server("PULSE_SERVER", "unix:" + hung.socket().string());
  e.engine->send(audio::cmd::SetInputDevice{std::string("loopback:Main Output"), false});

  // From the moment the server holds the open until the open gives up (the
  // control connection's 3 s), frames keep coming. A processing thread that
  // waited for the open would deliver none in that span; 20 frames are half
  // a second of audio, a sixth of the span, so a slow machine still gets
  // there.
  ASSERT_TRUE(kb_test::eventually(
      [&] {
        e.out.drain();
        return !hung.requests().empty();
      },
      30s))
      << "the open never reached the server";
  e.out.drain();
  std::size_t during = 0;
  std::vector<audio::SwitchOutcome> outcomes;
  ASSERT_TRUE(kb_test::eventually(
      [&] {
        const bool gave_up = !(outcomes = e.engine->shared()->take_outcomes()).empty();
        if (!gave_up) during += e.out.drain();
        return gave_up;
      },
      60s));
  EXPECT_GE(during, 20u) << "frames stopped while the open hung";
  EXPECT_NEAR(e.peak_db(), -12.0f, 0.2f) << "still the tone";
  e.expect_unbroken("while the open hung");

  // The open gave up with the control connection's time-out, and the tone stays.
  EXPECT_EQ(outcomes.front().error,
            std::optional<std::string>("could not open loopback:Main Output: PulseAudio reply: no answer within 3 s"));
  const auto status = e.engine->input_status();
  EXPECT_EQ(status.state, api::InputState::Ok);
  EXPECT_EQ(status.device, std::optional<std::string>("kestrun:tone"));
}

}  // namespace
}  // namespace kb_pulse_test
