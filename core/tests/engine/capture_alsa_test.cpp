// The real alsa-lib host layer on whatever this machine has (often no sound
// card at all): listing works or fails with a text, and opening a device that
// is not there fails cleanly. A private configuration shows which of its PCMs
// reach the input list.

#include "audio/capture.hpp"
#include "audio/capture_alsa.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

namespace capture = kestrun_broadcaster_core::audio::capture;

capture::CaptureRoutes alsa_without_server() {
  capture::CaptureRoutes r;
  r.host = &capture::alsa_host();
  r.server_socket = [] { return false; };
  return r;
}

TEST(CaptureAlsa, ListsDevicesAndProbesEachOneCleanly) {
  auto& host = capture::alsa_host();
  EXPECT_EQ(host.backend_name(), "ALSA");
  auto devices = host.devices();
  if (!devices) {
    EXPECT_FALSE(devices.error().empty());
    return;
  }
  for (const auto& d : *devices) {
    const std::string name = capture::device_name(*d);
    EXPECT_FALSE(name.empty());
    if (!d->supports_input()) continue;
    auto config = d->default_input_config();
    if (config) {
      EXPECT_GT(config->sample_rate, 0u) << name;
      EXPECT_GT(config->channels, 0u) << name;
    } else {
      EXPECT_FALSE(config.error().empty()) << name;
    }
    // Opening each one either works or names the device in its error.
    auto opened = capture::open_host_input(host, *d);
    if (!opened) {
      EXPECT_EQ(opened.error().rfind(name + ": ", 0), 0u) << opened.error();
    }
  }
  // The list never breaks; probing or not.
  const auto list = capture::enumerate_with(true, true, alsa_without_server());
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.back().name, "kestrun:tone");
}

// A user's own PCMs (one that captures, one on a card that is not there) and
// the converter, output-only and sound-server plug-ins the system's
// configuration defines, all on the "null" PCM so that most of them open for
// capture: only the user's working ones are inputs.
constexpr const char* kPrivateConfig = R"(
pcm.null { type null hint { show on description "Discard all samples" } }
pcm.studio_mic { type null hint { show on description "Studio mic" } }
pcm.desk_mic { type plug slave.pcm "null" hint { show on description "Desk mic" } }
pcm.gone_mic { type hw card 29 hint { show on description "Unplugged mic" } }
pcm.lavrate { type rate converter "lavrate" slave { pcm "null" rate 48000 } hint { show on description "Rate converter" } }
pcm.samplerate { type rate converter "samplerate" slave { pcm "null" rate 48000 } hint { show on description "Rate converter" } }
pcm.speexrate { type rate converter "speexrate" slave { pcm "null" rate 48000 } hint { show on description "Rate converter" } }
pcm.speex { type speex slave.pcm "null" hint { show on description "Speex DSP" } }
pcm.upmix { type upmix slave.pcm "null" hint { show on description "Channel upmix" } }
pcm.vdownmix { type vdownmix slave.pcm "null" hint { show on description "Channel downmix" } }
pcm.jack { type jack hint { show on description "JACK" } }
pcm.oss { type oss device "/dev/null" hint { show on description "Open Sound System" } }
pcm.pulse { type pulse hint { show on description "PulseAudio Sound Server" } }
)";

TEST(CaptureAlsa, PrivateConfigurationListsOnlyWhatCaptures) {
  kb_test::TempDir dir;
  kb_test::write_file(dir / "asound.conf", kPrivateConfig);
  kb_test::EnvOverride config("ALSA_CONFIG_PATH", (dir / "asound.conf").string());
  auto devices = capture::alsa_host().devices();
  ASSERT_TRUE(devices) << devices.error();
  std::vector<std::string> hinted;
  std::vector<std::string> inputs;
  for (const auto& d : *devices) {
    hinted.push_back(capture::device_name(*d));
    if (d->supports_input()) inputs.push_back(capture::device_name(*d));
  }
  // The configuration really is the one read: its plug-ins are all hinted.
  for (const char* name : {"studio_mic", "lavrate", "speex", "upmix", "pulse"}) {
    EXPECT_NE(std::find(hinted.begin(), hinted.end(), name), hinted.end()) << name;
  }
  EXPECT_EQ(inputs, (std::vector<std::string>{"studio_mic", "desk_mic"}));

  const auto list = capture::enumerate_with(false, true, alsa_without_server());
  std::vector<std::string> names;
  for (const auto& e : list) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"studio_mic", "desk_mic"}));
  for (const auto& e : list) EXPECT_TRUE(e.sample_rate.has_value()) << e.name;
  // What the list offers opens.
  auto opened = capture::open_input_with("desk_mic", false, alsa_without_server());
  EXPECT_TRUE(opened) << opened.error();
  // A converter is no input, even by its name.
  auto converter = capture::open_input_with("lavrate", false, alsa_without_server());
  ASSERT_FALSE(converter);
  EXPECT_EQ(converter.error(), "input device \"lavrate\" not found");
}

// Without a sound card at hand, the names a card's hints take.
TEST(CaptureAlsa, CardFormsThatCapture) {
  using capture::HintKind;
  const std::vector<std::pair<std::string, HintKind>> cases = {
      {"hw:CARD=PCH,DEV=0", HintKind::CardCapture},     {"plughw:CARD=USB,DEV=0", HintKind::CardCapture},
      {"default:CARD=PCH", HintKind::CardCapture},      {"sysdefault:CARD=PCH", HintKind::CardCapture},
      {"dsnoop:CARD=PCH,DEV=0", HintKind::CardCapture}, {"front:CARD=PCH,DEV=0", HintKind::CardOther},
      {"surround51:CARD=PCH,DEV=0", HintKind::CardOther}, {"hdmi:CARD=HDMI,DEV=3", HintKind::CardOther},
      {"dmix:CARD=PCH,DEV=0", HintKind::CardOther},     {"iec958:CARD=PCH,DEV=0", HintKind::CardOther},
      {"usbstream:CARD=PCH", HintKind::CardOther},      {"default", HintKind::Definition},
      {"studio_mic", HintKind::Definition},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(capture::hint_kind(name), kind) << name;
}

TEST(CaptureAlsa, MissingDeviceFailsWithItsName) {
  auto r = capture::open_input_with("kb-no-such-capture-device", false, alsa_without_server());
  ASSERT_FALSE(r);
  const bool not_found = r.error() == "input device \"kb-no-such-capture-device\" not found";
  const bool unlisted = r.error().rfind("listing input devices: ", 0) == 0;
  EXPECT_TRUE(not_found || unlisted) << r.error();
}

TEST(CaptureAlsa, DefaultInputOpensOrFailsCleanly) {
  auto r = capture::open_input_with(std::nullopt, false, alsa_without_server());
  if (r) {
    EXPECT_EQ(r->source.kind(), capture::Source::Kind::Host);
    EXPECT_GT(r->sample_rate, 0u);
  } else {
    // No "default" PCM to open (no card), or one that names itself in its error.
    EXPECT_TRUE(r.error() == "no default input device" || r.error().rfind("default: ", 0) == 0) << r.error();
  }
}

// ALSA's "null" PCM exists without any sound card and captures silence, so
// the capture thread runs here for real.
TEST(CaptureAlsa, NullDeviceCapturesUntilDropped) {
  auto device = capture::alsa_device("null");
  auto opened = capture::open_host_input(capture::alsa_host(), *device);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->name, "null");
  EXPECT_EQ(opened->source.kind(), capture::Source::Kind::Host);
  EXPECT_TRUE(kb_test::eventually([&] { return opened->consumer.available() >= 960; }));
  std::vector<float> got(opened->consumer.available());
  opened->consumer.pop(got);
  for (float v : got) ASSERT_EQ(v, 0.0f);
  EXPECT_FALSE(opened->health->has_failed());
  const auto health = opened->health;
  opened = kestrun_broadcaster_core::util::err(std::string("dropped"));
  // The stream's thread is gone with it, and with it every holder of the health.
  EXPECT_EQ(health.use_count(), 1);
}

TEST(CaptureAlsa, UnknownPcmFailsWithItsName) {
  auto device = capture::alsa_device("kb-no-such-pcm");
  auto config = device->default_input_config();
  EXPECT_FALSE(config);
  auto opened = capture::open_host_input(capture::alsa_host(), *device);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().rfind("kb-no-such-pcm: ", 0), 0u) << opened.error();
}

}  // namespace
