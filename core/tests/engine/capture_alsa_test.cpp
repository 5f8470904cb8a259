// The real alsa-lib host layer on whatever this machine has (often no sound
// card at all): listing works or fails with a text, and opening a device that
// is not there fails cleanly.

#include "audio/capture.hpp"
#include "audio/capture_alsa.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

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
