// Input ids, and which way each one is opened: the tone, the host layer
// (a fake one here) or the sound server's route.

#include "audio/capture.hpp"
#include "support/fake_audio_host.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace capture = kestrun_broadcaster_core::audio::capture;
using capture::InputTarget;
using capture::SampleFormat;
using kb_test::FakeAudioHost;
using kb_test::FakeDeviceSpec;

// Drives input ids through parsing and opening, and checks which route each one takes and which
// error text comes back. With no server socket, opens go to the fake host, whose recorded streams
// show which device was picked and with what request; with a socket, they go to a server callback
// that records its targets. The last tests call open_host_input directly for failures and ring
// size, then check that an input's lifetime controls its stream.
capture::StreamConfig config(SampleFormat f, std::uint32_t rate, std::uint16_t channels) {
  return capture::StreamConfig{f, std::string(capture::format_name(f)), rate, channels};
}

FakeDeviceSpec device(std::string name, std::optional<std::string> id = std::nullopt, bool input = true) {
  FakeDeviceSpec d;
  d.name = name;
  // The display text differs from the name, so a test can tell which of the two the code used.
  d.display = "display of " + name;
  d.id = std::move(id);
  d.input = input;
  d.config = config(SampleFormat::I16, 44100, 2);
  return d;
}

capture::CaptureRoutes no_server(FakeAudioHost& host) {
  capture::CaptureRoutes r;
  r.host = &host;
  // Reporting no socket sends opens to the host layer, which is why server_open can stay unset.
  r.server_socket = [] { return false; };
  return r;
}

TEST(CaptureRouting, ParsesIds) {
  struct Case {
    std::optional<std::string> id;
    InputTarget::Kind kind;
    std::string name;
  };
  // Prefixes match exactly and by case, and blanks are trimmed only from the name behind
  // "loopback:" or "app:". Everything else is a device name kept to the letter, so "kestrun:tone "
  // with its trailing blank is a device and not the tone. An empty id is a device with an empty
  // name, while an absent id means the default.
  const std::vector<Case> cases = {
      {std::nullopt, InputTarget::Kind::Default, ""},
      {"kestrun:tone", InputTarget::Kind::Tone, ""},
      {"kestrun:tone ", InputTarget::Kind::Device, "kestrun:tone "},
      {"loopback: Speakers ", InputTarget::Kind::Loopback, "Speakers"},
      {"app: Music Player\t", InputTarget::Kind::App, "Music Player"},
      {"Loopback:Speakers", InputTarget::Kind::Device, "Loopback:Speakers"},
      {"APP:x", InputTarget::Kind::Device, "APP:x"},
      {" USB Mic ", InputTarget::Kind::Device, " USB Mic "},
      {"", InputTarget::Kind::Device, ""},
  };
  for (const Case& c : cases) {
    auto t = capture::parse_input_id(c.id);
    ASSERT_TRUE(t) << c.id.value_or("(none)");
    EXPECT_EQ(t->kind, c.kind) << c.id.value_or("(none)");
    EXPECT_EQ(t->name, c.name) << c.id.value_or("(none)");
  }
  // The name is trimmed before it is tested for emptiness, so blanks alone count as no name. The
  // error quotes the id as it was given, blanks included.
  for (const std::string id : {"loopback:", "loopback:   ", "app: \t "}) {
    auto t = capture::parse_input_id(id);
    ASSERT_FALSE(t) << id;
    EXPECT_EQ(t.error(), "\"" + id + "\" names no device");
  }
}

TEST(CaptureRouting, ToneOnlyWithDevInputs) {
  FakeAudioHost host;
  auto refused = capture::open_input_with("kestrun:tone", false, no_server(host));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "kestrun:tone is only available with dev inputs enabled");

  auto tone = capture::open_input_with("kestrun:tone", true, no_server(host));
  ASSERT_TRUE(tone) << tone.error();
  EXPECT_EQ(tone->name, "kestrun:tone");
  EXPECT_EQ(tone->sample_rate, 48000u);
  EXPECT_EQ(tone->channels, 2u);
  EXPECT_EQ(tone->source.kind(), capture::Source::Kind::Tone);
  EXPECT_FALSE(tone->silence_tolerant);
  // Neither the refusal nor the opened tone looks at the host's devices.
  EXPECT_EQ(host.list_calls(), 0);
}

TEST(CaptureRouting, WithoutServerDevicesOpenThroughHostLayer) {
  FakeAudioHost host;
  host.devices_spec = {device("Speaker", "hw:0,0", false), device("Line In", "hw:1,0"), device("USB Mic", "hw:2,0"),
                       device("USB Mic", "hw:3,0")};
  // Both microphones share a name, and the fake stream reports the display text as its device, so
  // distinct texts are what reveal which one was opened.
  host.devices_spec[2].display = "first mic";
  host.devices_spec[3].display = "second mic";
  struct Case {
    std::string id;
    std::optional<std::string> opened_display;  // none: not found
  };
  const std::vector<Case> cases = {
      {"USB Mic", "first mic"},           // first of two with that name
      {"hw:3,0", "second mic"},           // by identifier
      {"Line In", "display of Line In"},  // exact name
      {"Speaker", std::nullopt},          // cannot capture
      {"usb mic", std::nullopt},          // case matters
      {" USB Mic", std::nullopt},         // blanks are part of the name
  };
  for (const Case& c : cases) {
    // The host is shared by all cases and its stream list keeps growing, so each case compares
    // against the count just before its own open.
    const std::size_t before = host.streams().size();
    auto in = capture::open_input_with(c.id, false, no_server(host));
    if (!c.opened_display) {
      ASSERT_FALSE(in) << c.id;
      EXPECT_EQ(in.error(), "input device \"" + c.id + "\" not found");
      EXPECT_EQ(host.streams().size(), before);
      continue;
    }
    ASSERT_TRUE(in) << c.id << ": " << in.error();
    ASSERT_EQ(host.streams().size(), before + 1);
    const auto stream = host.streams().back();
    EXPECT_EQ(stream->device, *c.opened_display) << c.id;
    EXPECT_TRUE(stream->started);
    EXPECT_EQ(in->source.kind(), capture::Source::Kind::Host);
    EXPECT_EQ(in->sample_rate, 44100u);
    EXPECT_EQ(in->channels, 2u);
    // The stream is requested in the device's own configuration, here I16 at 44100 Hz with two
    // channels, and the opened input reports the same rate and channel count.
    EXPECT_EQ(stream->request.format, SampleFormat::I16);
    EXPECT_EQ(stream->request.sample_rate, 44100u);
    EXPECT_EQ(stream->request.channels, 2u);
    EXPECT_EQ(stream->request.timeout, std::chrono::seconds(5));
  }
}

TEST(CaptureRouting, WithoutServerOtherTargets) {
  FakeAudioHost host;
  host.devices_spec = {device("Line In"), device("USB Mic")};

  // No default index has been set at this point, so having devices is not enough: the open fails
  // instead of taking the first one.
  auto no_default = capture::open_input_with(std::nullopt, false, no_server(host));
  ASSERT_FALSE(no_default);
  EXPECT_EQ(no_default.error(), "no default input device");

  host.default_index = 1;
  auto def = capture::open_input_with(std::nullopt, false, no_server(host));
  ASSERT_TRUE(def) << def.error();
  EXPECT_EQ(def->name, "USB Mic");

  for (const std::string id : {"loopback:Speakers", "app:Music"}) {
    auto r = capture::open_input_with(id, false, no_server(host));
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error(), "capturing what the computer plays needs PulseAudio or PipeWire (pipewire-pulse)");
  }

  // Set last because the same host serves the whole test and the steps above need its listing to
  // work.
  host.list_error = "no cards";
  auto listing = capture::open_input_with("Line In", false, no_server(host));
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error(), "listing input devices: no cards");
}

TEST(CaptureRouting, WithServerSocketNothingGoesToHostLayer) {
  FakeAudioHost host;
  // The host could serve both "USB Mic" and the default, so a fallback to it would succeed and
  // show up. Opening differs here from listing, which does fall back when the server fails.
  host.devices_spec = {device("USB Mic")};
  host.default_index = 0;
  std::vector<std::pair<InputTarget::Kind, std::string>> asked;
  capture::CaptureRoutes routes;
  routes.host = &host;
  routes.server_socket = [] { return true; };
  routes.server_open = [&](const InputTarget& t) -> kestrun_broadcaster_core::util::Result<capture::OpenInput, std::string> {
    // The target arrives already parsed: "loopback: S " is recorded as Loopback with the name "S".
    asked.emplace_back(t.kind, std::string(t.name));
    return kestrun_broadcaster_core::util::err(std::string("PulseAudio: connection refused"));
  };
  for (const std::optional<std::string>& id :
       {std::optional<std::string>(), std::optional<std::string>("USB Mic"), std::optional<std::string>("loopback: S "),
        std::optional<std::string>("app:M")}) {
    auto r = capture::open_input_with(id, false, routes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "PulseAudio: connection refused");
  }
  const std::vector<std::pair<InputTarget::Kind, std::string>> want = {{InputTarget::Kind::Default, ""},
                                                                       {InputTarget::Kind::Device, "USB Mic"},
                                                                       {InputTarget::Kind::Loopback, "S"},
                                                                       {InputTarget::Kind::App, "M"}};
  EXPECT_EQ(asked, want);
  EXPECT_EQ(host.list_calls(), 0);
  EXPECT_TRUE(host.streams().empty());
  // The tone never needs the server.
  EXPECT_TRUE(capture::open_input_with("kestrun:tone", true, routes));
}

TEST(CaptureRouting, HostInputFailuresNameTheDevice) {
  struct Case {
    const char* what;
    FakeDeviceSpec spec;
    std::optional<std::string> build_error;
    std::optional<std::string> start_error;
    std::string expected;
  };
  // Each spec breaks one step: reading the configuration, accepting the sample format, or
  // describing the device. Build and start errors are set on the host instead, since they arise
  // after the device has been read.
  FakeDeviceSpec busy = device("Mic");
  busy.config.reset();
  busy.config_error = "device busy";
  FakeDeviceSpec dsd = device("Mic");
  dsd.config = capture::StreamConfig{SampleFormat::Other, "DSD_U32_BE", 44100, 2};
  // Without a description the name cannot be had, so the error is labelled with the display text,
  // "display of Mic".
  FakeDeviceSpec undescribed = device("Mic");
  undescribed.describable = false;
  undescribed.config.reset();
  undescribed.config_error = "gone";
  const std::vector<Case> cases = {
      {"configuration", busy, std::nullopt, std::nullopt, "Mic: device busy"},
      {"format", dsd, std::nullopt, std::nullopt, "Mic: unsupported sample format DSD_U32_BE"},
      {"build", device("Mic"), "invalid argument", std::nullopt, "Mic: invalid argument"},
      {"start", device("Mic"), std::nullopt, "no such device", "Mic: no such device"},
      {"display text when not described", undescribed, std::nullopt, std::nullopt, "display of Mic: gone"},
  };
  for (const Case& c : cases) {
    FakeAudioHost host;
    host.devices_spec = {c.spec};
    host.build_error = c.build_error;
    host.start_error = c.start_error;
    // The device is handed over directly, so no lookup by name or id takes part in these failures.
    kb_test::FakeHostDevice dev(c.spec);
    auto r = capture::open_host_input(host, dev);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.expected) << c.what;
    // A stream that was created before the failure must not stay open; a case that failed earlier
    // has no stream to look at here.
    for (const auto& s : host.streams()) EXPECT_TRUE(s->dropped) << c.what;
  }
}

TEST(CaptureRouting, HostRingHoldsTwoSecondsAtLeast8192) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    std::size_t capacity;
  };
  // Capacity counts samples, not frames: rate times channels times two seconds, and no less than
  // 8192. 48000 x 2 x 2 gives 192000 and 8000 x 6 x 2 gives 96000, while 2000 x 1 x 2 is only 4000
  // and is raised to 8192.
  for (const Case c : {Case{48000, 2, 192000}, Case{44100, 1, 88200}, Case{2000, 1, 8192}, Case{8000, 6, 96000}}) {
    FakeAudioHost host;
    FakeDeviceSpec spec = device("Mic");
    spec.config = config(SampleFormat::F32, c.rate, c.channels);
    kb_test::FakeHostDevice dev(spec);
    auto r = capture::open_host_input(host, dev);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->consumer.capacity(), c.capacity) << c.rate << "x" << c.channels;
    EXPECT_EQ(r->sample_rate, c.rate);
    EXPECT_EQ(r->channels, c.channels);
  }
}

TEST(CaptureRouting, DroppingTheInputStopsTheStream) {
  FakeAudioHost host;
  host.devices_spec = {device("Mic")};
  const std::int16_t samples[2] = {1, 2};
  // Holding the shared stream state outside the inner scope keeps it readable after the input is
  // destroyed.
  std::shared_ptr<kb_test::FakeStreamState> stream;
  {
    auto in = capture::open_input_with("Mic", false, no_server(host));
    ASSERT_TRUE(in);
    stream = host.streams().at(0);
    // Two samples are one stereo frame, and available() counts samples, so it reads 2.
    EXPECT_TRUE(stream->deliver({SampleFormat::I16, samples, 2}));
    EXPECT_EQ(in->consumer.available(), 2u);
    EXPECT_FALSE(stream->dropped);
  }
  EXPECT_TRUE(stream->dropped);
  // After the drop a delivery is turned away, so late audio has nowhere to go.
  EXPECT_FALSE(stream->deliver({SampleFormat::I16, samples, 2}));
}

}  // namespace
