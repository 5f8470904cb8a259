// The input list: host-layer entries, the sound server's list when it
// answers, no name twice, the tone last.

#include "audio/capture.hpp"
#include "support/fake_audio_host.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace {

namespace api = kestrun_broadcaster_core::api;
namespace capture = kestrun_broadcaster_core::audio::capture;
using capture::SampleFormat;
using kb_test::FakeAudioHost;
using kb_test::FakeDeviceSpec;

// Runs capture::enumerate_with against a fake host layer and, in one test, a scripted server list,
// then compares the names, order, default mark and formats that come back. Specs describe the fake
// devices, a routes object joins the fake host to the socket answer, and results are flattened
// into rows that compare field by field. A device built as not readable carries no configuration,
// so its rate and channel count stay unknown.
FakeDeviceSpec list_device(std::string name, bool input = true, bool readable = true) {
  FakeDeviceSpec d;
  d.name = name;
  d.display = name;
  d.input = input;
  if (readable) d.config = capture::StreamConfig{SampleFormat::I16, "S16_LE", 44100, 1};
  return d;
}

struct Row {
  std::string name;
  bool is_default;
  std::optional<std::uint32_t> rate;
  std::optional<std::uint16_t> channels;
  api::InputDeviceKind kind;
  bool operator==(const Row&) const = default;
};

std::vector<Row> rows(const std::vector<api::InputDeviceInfo>& list) {
  std::vector<Row> out;
  for (const auto& e : list) out.push_back(Row{e.name, e.is_default, e.sample_rate, e.channels, e.kind});
  return out;
}

constexpr auto kIn = api::InputDeviceKind::Input;

capture::CaptureRoutes routes(FakeAudioHost& host, bool socket = false) {
  capture::CaptureRoutes r;
  // The routes keep only a pointer, so the fake host has to outlive them.
  r.host = &host;
  r.server_socket = [socket] { return socket; };
  return r;
}

TEST(CaptureList, HostLayerEntries) {
  FakeAudioHost host;
  // Speaker cannot capture and is dropped, and the second "Line In" is folded into the first, so
  // four devices give two entries. The default index counts positions in this full list: 2 is "USB
  // Mic", although it comes out second.
  host.devices_spec = {list_device("Speaker", false), list_device("Line In"), list_device("USB Mic", true, false), list_device("Line In")};
  host.default_index = 2;
  EXPECT_EQ(rows(capture::enumerate_with(false, false, routes(host))),
            (std::vector<Row>{{"Line In", false, std::nullopt, std::nullopt, kIn},
                              {"USB Mic", true, std::nullopt, std::nullopt, kIn}}));
  // The first flag adds the tone, the second reads each device's rate and channels. "USB Mic" has
  // no readable configuration and is still listed, just without numbers.
  EXPECT_EQ(rows(capture::enumerate_with(true, true, routes(host))),
            (std::vector<Row>{{"Line In", false, 44100, 1, kIn},
                              {"USB Mic", true, std::nullopt, std::nullopt, kIn},
                              {"kestrun:tone", false, 48000, 2, kIn}}));
}

TEST(CaptureList, HostListFailureLeavesOnlyTheTone) {
  FakeAudioHost host;
  host.list_error = "no cards";
  kb_test::CapturedLog logs;
  // A failed host listing comes back as an empty list, not as an error; only the log tells the two
  // apart.
  EXPECT_TRUE(capture::enumerate_with(false, true, routes(host)).empty());
  const auto list = capture::enumerate_with(true, false, routes(host));
  EXPECT_EQ(capture::list_device_names(list), std::vector<std::string>{"kestrun:tone"});
  EXPECT_TRUE(logs.contains("listing input devices failed: no cards", "warning")) << logs.all_text();
}

TEST(CaptureList, ServerListWinsWhenItAnswers) {
  FakeAudioHost host;
  host.devices_spec = {list_device("Line In")};
  auto r = routes(host, true);
  int asked = 0;
  // The first call answers with "Mic" twice, the second fails, so one routes object covers both
  // the server's list and the fallback.
  r.server_list = [&]() -> kestrun_broadcaster_core::util::Result<std::vector<api::InputDeviceInfo>, std::string> {
    ++asked;
    if (asked == 1) {
      return std::vector<api::InputDeviceInfo>{
          {"Mic", true, 48000, 2, kIn},
          {"loopback:Speakers", true, 48000, 2, api::InputDeviceKind::Loopback},
          {"Mic", false, 44100, 1, kIn},
      };
    }
    return kestrun_broadcaster_core::util::err(std::string("PulseAudio: connection refused"));
  };
  EXPECT_EQ(capture::list_device_names(capture::enumerate_with(true, false, r)),
            (std::vector<std::string>{"Mic", "loopback:Speakers", "kestrun:tone"}));
  // This has to be checked before the next enumeration, which falls back to the host and lists its
  // devices.
  EXPECT_EQ(host.list_calls(), 0);

  kb_test::CapturedLog logs;
  EXPECT_EQ(capture::list_device_names(capture::enumerate_with(false, false, r)), std::vector<std::string>{"Line In"});
  EXPECT_TRUE(
      logs.contains("listing PulseAudio devices failed, using the ALSA list: PulseAudio: connection refused", "warning"))
      << logs.all_text();
}

}  // namespace
