// The input-device lists of the window and the heartbeat against a private
// sound server, and the loudness leveller's settings.

#include "core/devices_testing.hpp"
#include "support/core_fixture.hpp"
#include "secrets/secret_store.hpp"
#include "support/fake_backend.hpp"
#include "support/pulse_server.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <thread>

namespace kb_core_test {
namespace {

using kb::api::InputDeviceInfo;

bool has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool has(const std::vector<InputDeviceInfo>& devices, const std::string& name) {
  return std::any_of(devices.begin(), devices.end(), [&](const InputDeviceInfo& d) { return d.name == name; });
}

std::string joined(const std::vector<InputDeviceInfo>& devices) {
  std::string out;
  for (const auto& d : devices) out += d.name + "; ";
  return out;
}

// The index of the module that made the source `name`.
std::string source_module(const kb_test::PulseServer& server, const std::string& name) {
  std::istringstream lines(server.pactl({"list", "short", "modules"}));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("source_name=" + name) != std::string::npos) return line.substr(0, line.find('\t'));
  }
  ADD_FAILURE() << "no module for " << name;
  return {};
}

// The inputs are offered by their descriptions: "kb_extra" shows as "Extra".
constexpr const char* kExtra = "Extra";
void add_extra_source(const kb_test::PulseServer& server) {
  server.pactl({"load-module", "module-null-source", "source_name=kb_extra",
                std::string("description=") + kExtra});
}
constexpr const char* kMic = kb_test::PulseServer::kMicLabel;

class DevicesTest : public CoreTest {
protected:
  std::vector<std::string> heartbeat_names() {
    auto st = core().state.lock();
    return st->device_names;
  }

  kb_test::PulseServer pulse_;
  kb_test::PulseServer::Use use_{pulse_};
};

TEST_F(DevicesTest, TheInputChangingStateListsTheNamesAgainAndTheCachedListFollows) {
  auto state = quiet_state();
  state.input_device = std::string(kMic);
  write_state(state);
  auto& b = start();
  ASSERT_TRUE(kb_test::eventually([&] { return has(heartbeat_names(), kMic); }));
  const auto cached = b.list_input_devices();
  ASSERT_TRUE(has(cached, kMic));

  // A new source alone changes nothing the loop watches for 30 s; the input
  // losing its source does.
  add_extra_source(pulse_);
  pulse_.pactl({"unload-module", source_module(pulse_, kb_test::PulseServer::kMic)});
  ASSERT_TRUE(kb_test::eventually(
      [&] {
        const auto names = heartbeat_names();
        return has(names, kExtra) && !has(names, kMic);
      },
      // Slack for a busy machine, and still well before the 30 s round would
      // list the names anyway.
      std::chrono::seconds(15)));

  // The names no longer agree with the window's cached list: it lists again.
  const auto again = b.list_input_devices();
  EXPECT_TRUE(has(again, kExtra));
  EXPECT_FALSE(has(again, kMic));
}

TEST_F(DevicesTest, TheNextHeartbeatCarriesTheNewNames) {
  kb_test::FakeBackend fake;
  kb::backend::DeviceConfig config;
  config.radio = {"kestrun-fm", "Kestrun FM"};
  config.source = {"source", "src-pw"};
  config.channel = kb::api::ChannelRef{"main", "Main"};
  config.channels = {*config.channel};
  fake.set_radio(kb_test::FakeRadio{config, 1.0});
  fake.add_device("tok-devices", "dev-a");
  auto state = quiet_state();
  state.input_device = std::string(kMic);
  state.mode = kb::api::Mode::Kestrun;
  state.device_id = "dev-a";
  state.backend_url = fake.url();
  state.radio = kb::api::RadioRef{"kestrun-fm", "Kestrun FM"};
  write_state(state);
  store_secret(kb::secrets::kDeviceToken, "tok-devices");
  auto opts = options();
  opts.backend_url = fake.url();
  start(opts);
  auto reported = [&] {
    const auto device = fake.device("dev-a");
    return device && device->last_heartbeat ? device->last_heartbeat->input.devices : std::vector<std::string>{};
  };
  ASSERT_TRUE(kb_test::eventually([&] { return has(reported(), kMic); }));

  add_extra_source(pulse_);
  pulse_.pactl({"unload-module", source_module(pulse_, kb_test::PulseServer::kMic)});
  EXPECT_TRUE(kb_test::eventually([&] {
    const auto names = reported();
    return has(names, kExtra) && !has(names, kMic);
  }));
}

TEST_F(DevicesTest, TheUnrefreshedListComesFromTheCacheUntilItExpires) {
  // The loop's passes far apart, so only the window's calls list. The cache
  // lasts 8 s: the checks inside it have that long on a busy machine.
  kb::core::ScopedDeviceTimingsForTesting timings(std::chrono::seconds(60), std::chrono::seconds(8));
  auto& b = start();

  const auto first = b.list_input_devices();
  ASSERT_TRUE(has(first, kMic)) << joined(first);
  add_extra_source(pulse_);
  EXPECT_FALSE(has(b.list_input_devices(), kExtra));

  const auto refreshed = b.refresh_input_devices();
  const auto listed_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(has(refreshed, kExtra));
  // The names the heartbeat reports came with it.
  EXPECT_TRUE(has(heartbeat_names(), kExtra));

  pulse_.pactl({"unload-module", source_module(pulse_, "kb_extra")});
  EXPECT_TRUE(has(b.list_input_devices(), kExtra));

  // The expiry is the rule itself: this waits for the clock, not for
  // another thread to have done something.
  std::this_thread::sleep_until(listed_at + std::chrono::milliseconds(8200));  // the cache's own 8 s
  EXPECT_FALSE(has(b.list_input_devices(), kExtra));
}

class LoudnessTest : public CoreTest {
protected:
  kb::api::LoudnessStatus stored() {
    auto st = core().state.lock();
    return st->persisted.loudness;
  }
  std::filesystem::path state_file() const { return dir_.path() / "state.json"; }
};

TEST_F(LoudnessTest, TargetsOutsideTheRangeAreRefusedAndChangeNothing) {
  auto& b = start();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float target;
    bool accepted;
  };
  const std::vector<Case> cases = {{-24.0f, true}, {-9.0f, true},  {-24.1f, false}, {-8.9f, false},
                                   {nan, false},   {inf, false},   {-inf, false},   {-12.5f, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto before = stored();
    auto r = b.set_loudness(true, c.target);
    if (c.accepted) {
      ASSERT_TRUE(r);
      EXPECT_TRUE(stored().enabled);
      EXPECT_EQ(stored().target_lufs, c.target);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidInput);
      EXPECT_EQ(r.error().display().find("loudness target must be between -24 and -9 LUFS") != std::string::npos,
                true)
          << r.error().display();
      EXPECT_EQ(stored(), before);
    }
  }
}

TEST_F(LoudnessTest, TheSameSettingsTwiceLogSendAndSaveOnce) {
  auto& b = start();
  kb_test::CapturedLog log;
  ASSERT_TRUE(b.set_loudness(true, -14.0f));
  EXPECT_NE(kb_test::read_file(state_file()).find("-14"), std::string::npos);
  EXPECT_TRUE(log.contains("loudness leveller enabled=true target_lufs=-14", "info")) << log.all_text();
  EXPECT_TRUE(kb_test::eventually([&] { return b.snapshot().loudness.target_lufs == -14.0f; }));

  std::filesystem::remove(state_file());
  ASSERT_TRUE(b.set_loudness(true, -14.0f));
  EXPECT_FALSE(std::filesystem::exists(state_file()));
  std::size_t lines = 0;
  for (const auto& l : log.lines()) lines += l.message.find("loudness leveller") != std::string::npos;
  EXPECT_EQ(lines, 1u);
}

TEST_F(LoudnessTest, AStoredGainLimitOtherThanTwelveIsReplacedEvenWithTheSameTarget) {
  auto& b = start();
  const auto before = stored();
  {
    auto st = core().state.lock();
    st->persisted.loudness.max_gain_db = 6.0f;
  }
  kb_test::CapturedLog log;
  ASSERT_TRUE(b.set_loudness(before.enabled, before.target_lufs));
  EXPECT_EQ(stored().max_gain_db, 12.0f);
  EXPECT_TRUE(log.contains("loudness leveller", "info"));
  EXPECT_TRUE(std::filesystem::exists(state_file()));
}

}  // namespace
}  // namespace kb_core_test
