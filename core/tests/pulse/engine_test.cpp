// The engine on this machine's routes with a private sound server: switching
// between the test tone and a sound-server input while running, and a server
// that hangs during an open. Frames are counted in real time, so the suite
// runs alone.

#include "audio/engine.hpp"
#include "support/engine_support.hpp"
#include "pulse/fake_pulse.hpp"
#include "support/pulse_server.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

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

  bool wait_input(const std::string& device, std::chrono::milliseconds limit = 10s) {
    return kb_test::eventually(
        [&] {
          const auto s = engine->input_status();
          return s.state == api::InputState::Ok && s.device == std::optional<std::string>(device);
        },
        limit);
  }

  // Drains the output for `span` in windows of 250 ms and returns the frames
  // of each window.
  std::vector<std::size_t> windows(std::chrono::milliseconds span) {
    std::vector<std::size_t> got;
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
      const auto window_end = std::min(end, Clock::now() + 250ms);
      std::size_t n = 0;
      while (Clock::now() < window_end) {
        n += out.drain();
        std::this_thread::sleep_for(2ms);
      }
      got.push_back(n + out.drain());
    }
    return got;
  }

  float peak_db() { return levels->borrow()->peak_db[0]; }

  FakeOutput out{kRate};
  std::optional<runtime::WatchReceiver<api::Levels>> levels;
  std::optional<audio::AudioEngine> engine;
};

// Every 250 ms window holds frames (about 9.6 at 44.1 kHz).
void expect_no_gap(const std::vector<std::size_t>& windows, const char* when) {
  for (std::size_t i = 0; i < windows.size(); ++i) EXPECT_GE(windows[i], 5u) << when << ", window " << i;
}

TEST(PulseEngineSerial, TheToneAndASoundServerInputSwitchWhileFramesKeepFlowing) {
  PulseServer server;
  PulseServer::Use use(server);
  auto player = server.play("Tone Player", server.tone_file("a440", 440, 0.5, 60));
  server.wait_streams("Tone Player", 1);

  Engine e;
  ASSERT_TRUE(e.wait_input("kestrun:tone"));
  e.windows(500ms);
  EXPECT_NEAR(e.peak_db(), -12.0f, 0.2f);

  e.engine->send(audio::cmd::SetInputDevice{std::string("loopback:Main Output"), false});
  expect_no_gap(e.windows(2s), "switching to the sound server");
  ASSERT_TRUE(e.wait_input("loopback:Main Output"));
  e.windows(500ms);
  EXPECT_NEAR(e.peak_db(), -6.02f, 0.2f) << "the played sine of amplitude 0.5";
  EXPECT_EQ(e.engine->shared()->take_outcomes(),
            (std::vector<audio::SwitchOutcome>{{std::string("loopback:Main Output"), std::nullopt, false}}));

  e.engine->send(audio::cmd::SetInputDevice{std::string("kestrun:tone"), false});
  expect_no_gap(e.windows(2s), "switching back to the tone");
  ASSERT_TRUE(e.wait_input("kestrun:tone"));
  e.windows(500ms);
  EXPECT_NEAR(e.peak_db(), -12.0f, 0.2f);
}

TEST(PulseEngineSerial, AServerThatHangsDuringAnOpenStopsNoFrames) {
  Engine e;
  ASSERT_TRUE(e.wait_input("kestrun:tone"));
  e.windows(500ms);

  FakePulse hung([](const Request&) { return std::nullopt; });
  kb_test::EnvOverride server("PULSE_SERVER", "unix:" + hung.socket().string());
  e.engine->send(audio::cmd::SetInputDevice{std::string("loopback:Main Output"), false});
  const auto during = e.windows(2500ms);
  expect_no_gap(during, "while the open hangs");
  EXPECT_NEAR(e.peak_db(), -12.0f, 0.2f) << "still the tone";

  // The open gives up after the control connection's 3 s, and the tone stays.
  std::vector<audio::SwitchOutcome> outcomes;
  ASSERT_TRUE(kb_test::eventually(
      [&] {
        for (auto& o : e.engine->shared()->take_outcomes()) outcomes.push_back(std::move(o));
        return !outcomes.empty();
      },
      3s));
  EXPECT_EQ(outcomes.front().error,
            std::optional<std::string>("could not open loopback:Main Output: PulseAudio reply: no answer within 3 s"));
  const auto status = e.engine->input_status();
  EXPECT_EQ(status.state, api::InputState::Ok);
  EXPECT_EQ(status.device, std::optional<std::string>("kestrun:tone"));
}

}  // namespace
}  // namespace kb_pulse_test
