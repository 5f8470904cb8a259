// Inputs through a real sound server: loopback of an output device,
// applications mixed from their playback streams, the device list, and the
// socket found through PULSE_RUNTIME_PATH.

#include "audio/capture.hpp"
#include "audio/engine.hpp"
#include "audio/pulse_capture.hpp"
#include "pulse/fake_pulse.hpp"
#include "support/fake_audio_host.hpp"
#include "support/pulse_server.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <span>
#include <thread>

namespace kb_pulse_test {
namespace {

namespace api = kestrun_broadcaster_core::api;
namespace audio = kestrun_broadcaster_core::audio;
namespace capture = kestrun_broadcaster_core::audio::capture;
namespace pulse = kestrun_broadcaster_core::audio::pulse;
using namespace std::chrono_literals;
using kb_test::PulseServer;
using Clock = std::chrono::steady_clock;

// The next `frames` frames (of `channels` samples) the input delivers, or
// fewer when 30 s pass first.
std::vector<float> collect(capture::OpenInput& in, std::size_t frames, std::size_t channels = 2) {
  // Returns successive stretches of the stream: each pop asks for no more than is still wanted, so
  // what lies beyond stays queued for the next call. Running out of time is not reported, which is
  // why callers that depend on the length check the size.
  std::vector<float> out;
  std::vector<float> buf(4096);
  const std::size_t want = frames * channels;
  kb_test::eventually(
      [&] {
        const std::size_t n = in.consumer.pop(std::span<float>(buf.data(), std::min(buf.size(), want - out.size())));
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        return out.size() >= want;
      },
      30s);
  return out;
}

// Everything the input delivers during `span`: for checking that nothing
// comes, which only waiting can show.
std::vector<float> collect_for(capture::OpenInput& in, std::chrono::milliseconds span) {
  // Sleeps only when the queue is empty, so a stream that does deliver is drained without pause.
  // The time limit is checked between pops, so the call lasts at least the whole span.
  std::vector<float> out;
  std::vector<float> buf(4096);
  const auto until = Clock::now() + span;
  while (Clock::now() < until) {
    const std::size_t n = in.consumer.pop(buf);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    if (n == 0) std::this_thread::sleep_for(5ms);  // poll interval
  }
  return out;
}

// The amplitude of `freq` in one channel of interleaved audio (Goertzel over
// whole samples, with a Hann window, scaled back to a sine's peak).
double amplitude_at(const std::vector<float>& samples, std::size_t channels, std::size_t channel, double rate,
                    double freq) {
  const std::size_t frames = samples.size() / channels;
  // A single frame would make the window divide by zero below, and with none there is nothing to
  // measure.
  if (frames < 2) return 0.0;
  double re = 0, im = 0, wsum = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    // The window rises from 0 at the first frame to 1 in the middle and falls back to 0. It keeps
    // a tone that does not fit a whole number of periods from leaking into distant frequencies.
    const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(frames - 1));
    const double x = samples[i * channels + channel] * w;
    const double ph = 2 * std::numbers::pi * freq * static_cast<double>(i) / rate;
    re += x * std::cos(ph);
    im -= x * std::sin(ph);
    wsum += w;
  }
  // Dividing by the sum of the weights undoes the window. The factor 2 is needed because a real
  // sine correlates with half its peak: a sine of 0.5 gives about 0.25 before it and 0.5 after.
  return 2.0 * std::hypot(re, im) / wsum;
}

// `amplitude_at` over windows of 100 ms, the loudest of them: a gap in the
// played audio (a busy machine can starve the player) only lowers the windows
// it falls into, and one whole window tells the level.
double level_at(const std::vector<float>& samples, std::size_t channels, std::size_t channel, double rate, double freq) {
  // At 48000 Hz and two channels this is 4800 frames or 9600 samples, so a second of audio gives
  // ten windows. A shorter rest at the end is skipped, and input below one window gives 0.
  const std::size_t window = static_cast<std::size_t>(rate / 10) * channels;
  double loudest = 0.0;
  for (std::size_t at = 0; at + window <= samples.size(); at += window) {
    const std::vector<float> part(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                  samples.begin() + static_cast<std::ptrdiff_t>(at + window));
    loudest = std::max(loudest, amplitude_at(part, channels, channel, rate, freq));
  }
  return loudest;
}

// The frequency with the most energy between 100 Hz and 5 kHz, to 1 Hz.
double dominant(const std::vector<float>& samples, std::size_t channels, double rate) {
  double best = 0, best_f = 0;
  // A coarse pass in steps of 10 Hz over the first channel, then one in steps of 1 Hz around its
  // best hit. The 440 Hz tone lies on the coarse grid. Silence returns 0, since no amplitude
  // exceeds the starting value.
  for (double f = 100; f <= 5000; f += 10) {
    const double a = amplitude_at(samples, channels, 0, rate, f);
    if (a > best) best = a, best_f = f;
  }
  for (double f = best_f - 10; f <= best_f + 10; f += 1) {
    const double a = amplitude_at(samples, channels, 0, rate, f);
    if (a > best) best = a, best_f = f;
  }
  return best_f;
}

// The routes of the real system, returned by value. A test can change its own copy, as the one
// with the fake host does.
capture::CaptureRoutes routes() { return capture::CaptureRoutes::system(); }

TEST(PulseCapture, LoopbackOfA440HzToneMeasures440HzAtThePlayedLevel) {
  PulseServer server;
  PulseServer::Use use(server);
  auto player = server.play("Tone Player", server.tone_file("a440", 440, 0.5, 30));
  server.wait_streams("Tone Player", 1);

  // The spaces around the device name are deliberate: the input still opens, and its name comes
  // back without them.
  auto in = capture::open_input_with(std::string("loopback: Main Output "), false, routes());
  ASSERT_TRUE(in) << in.error();
  EXPECT_EQ(in->name, "loopback:Main Output");
  EXPECT_EQ(in->sample_rate, 48000u);
  EXPECT_EQ(in->channels, 2u);
  EXPECT_EQ(in->source.kind(), capture::Source::Kind::Boxed);
  EXPECT_FALSE(in->silence_tolerant);
  // Two seconds of audio: 48000 frames times 2 channels times 2.
  EXPECT_EQ(in->consumer.capacity(), 192000u);

  // Half a second is thrown away, so the pitch and level are judged on a stream that is already
  // running.
  collect(*in, 24000);  // past the stream's start
  const auto audio = collect(*in, 48000);
  ASSERT_EQ(audio.size(), 48000u * 2) << "a second of stereo audio";
  EXPECT_NEAR(dominant(audio, 2, 48000), 440.0, 1.0);
  // The tone was made with a peak of 0.5, so the loopback must neither scale it nor lose a
  // channel.
  for (std::size_t ch = 0; ch < 2; ++ch) EXPECT_NEAR(level_at(audio, 2, ch, 48000, 440), 0.5, 0.01);
  EXPECT_FALSE(in->health->has_failed());
  // Deliveries are counted: the input is far from the 2 s of silence after
  // which the engine calls it lost (slack for a busy machine).
  EXPECT_LT(in->health->silence_at(Clock::now()), 1500ms);

  // Our record stream carries its name and stays on the device it was opened on.
  const auto outputs = nlohmann::json::parse(server.pactl({"--format=json", "list", "source-outputs"}));
  // The index is looked up by the stream's media name, as the server assigns it. Finding it also
  // proves that the name was set.
  std::optional<std::uint32_t> ours;
  for (const auto& o : outputs) {
    if (o.at("properties").value("media.name", "") == "Kestrun Broadcaster capture") ours = o.at("index").get<std::uint32_t>();
  }
  ASSERT_TRUE(ours);
  const auto moved = kb_test::run_program(
      {"pactl", "move-source-output", std::to_string(*ours), std::string(PulseServer::kOtherSink) + ".monitor"},
      server.client_env());
  EXPECT_NE(moved.status, 0) << "a capture must not be moved by the server";
}

TEST(PulseCapture, SourcesOpenByDescriptionOrNameAndTheDefaultByItself) {
  PulseServer server;
  PulseServer::Use use(server);
  // No id, the source's name and its description all lead to the same device, and each time the
  // input is called by the description. The rate is the device's own 44100, so the queue holds
  // 44100 * 2 * 2 = 176400 samples.
  for (const std::optional<std::string>& id : {std::optional<std::string>(), std::optional<std::string>("kb_mic"),
                                               std::optional<std::string>("Test Microphone")}) {
    auto in = capture::open_input_with(id, false, routes());
    ASSERT_TRUE(in) << in.error();
    EXPECT_EQ(in->name, "Test Microphone");
    EXPECT_EQ(in->sample_rate, 44100u);
    EXPECT_EQ(in->channels, 2u);
    EXPECT_EQ(in->consumer.capacity(), 176400u);
  }
  struct Case {
    std::string id;
    std::string error;
  };
  // The first case shows that matching is exact about case: "Test Microphone" opens above, its
  // lower-case form does not. The error repeats the id as it was given.
  const std::vector<Case> cases = {
      {"test microphone", "input device \"test microphone\" not found"},
      {"loopback:Nowhere", "output device \"Nowhere\" not found"},
      {"app:Nobody", "application not running: Nobody"},
  };
  for (const Case& c : cases) {
    auto in = capture::open_input_with(c.id, false, routes());
    ASSERT_FALSE(in) << c.id;
    EXPECT_EQ(in.error(), c.error);
  }
  // The code is derived from the text of the error, so rewording the message also means changing
  // this mapping.
  EXPECT_EQ(audio::input_error_code(std::string("application not running: Nobody")),
            std::optional<std::string>("app_not_running"));
}

TEST(PulseCapture, TheListHasSourcesLoopbacksAndOneEntryPerApplication) {
  PulseServer server;
  PulseServer::Use use(server);
  const auto tone = server.tone_file("t", 440, 0.1, 30);
  auto a = server.play("Player One", tone);
  // A second stream of the same application, on the other output. Both must come out as one entry
  // in the list.
  auto b = server.play("Player One", tone, std::string(PulseServer::kOtherSink));
  // A player under the broadcaster's own name. It has no row in the expected list, so the program
  // does not offer itself as an input.
  auto own = server.play("Kestrun Broadcaster", tone);
  server.wait_streams("Player One", 2);
  server.wait_streams("Kestrun Broadcaster", 1);

  struct Row {
    std::string name;
    bool is_default;
    std::optional<std::uint32_t> rate;
    std::optional<std::uint16_t> channels;
    api::InputDeviceKind kind;
    // Compares all the fields, so a wrong rate or kind fails as much as a wrong name.
    bool operator==(const Row&) const = default;
  };
  std::vector<Row> rows;
  for (const auto& e : capture::enumerate_with(true, false, routes())) {
    rows.push_back(Row{e.name, e.is_default, e.sample_rate, e.channels, e.kind});
  }
  // The order is checked too: sources, then loopbacks, then applications, then the tone entry. The
  // tone shows up here with the first argument true and is absent from the list taken with false
  // in the next test.
  const std::vector<Row> want = {
      {"Test Microphone", true, 44100, 2, api::InputDeviceKind::Input},
      {"loopback:Main Output", true, 48000, 2, api::InputDeviceKind::Loopback},
      {"loopback:Other Output", false, 48000, 2, api::InputDeviceKind::Loopback},
      {"app:Player One", false, 48000, 2, api::InputDeviceKind::Application},
      {"kestrun:tone", false, 48000, 2, api::InputDeviceKind::Input},
  };
  EXPECT_EQ(rows, want);
}

TEST(PulseCapture, AServerFoundOnlyThroughPulseRuntimePath) {
  PulseServer server;
  kb_test::TempDir elsewhere;
  // The other ways to the server are closed: PULSE_SERVER is unset and XDG_RUNTIME_DIR points to
  // an empty directory. Success can then only come from PULSE_RUNTIME_PATH.
  kb_test::EnvOverride a("PULSE_SERVER", std::nullopt), b("XDG_RUNTIME_DIR", elsewhere.path().string()),
      c("PULSE_RUNTIME_PATH", server.runtime_dir().string()), d("PULSE_COOKIE", server.cookie().string());
  // The variable names the server's own directory: the socket is right in it.
  ASSERT_TRUE(std::filesystem::exists(server.runtime_dir() / "native"));
  // Rules out the other layout, with a "pulse" directory in between. A lookup that added it here
  // would find no socket.
  ASSERT_FALSE(std::filesystem::exists(server.runtime_dir() / "pulse" / "native"));

  auto in = capture::open_input_with(std::nullopt, false, routes());
  ASSERT_TRUE(in) << in.error();
  EXPECT_EQ(in->name, "Test Microphone");
  EXPECT_EQ(in->source.kind(), capture::Source::Kind::Boxed);
  const auto list = capture::list_device_names(capture::enumerate_with(false, false, routes()));
  EXPECT_EQ(list, (std::vector<std::string>{"Test Microphone", "loopback:Main Output", "loopback:Other Output"}));
}

TEST(PulseCapture, AServerThatRefusesUsLeavesTheListToTheHostLayerButFailsEveryOpen) {
  // Refuses the login and answers other requests normally, so the connection itself succeeds and
  // the failure comes from the server's reply.
  FakePulse refusing([](const Request& r) -> std::optional<std::vector<std::uint8_t>> {
    if (r.command == pulse::command::Auth) return FakePulse::error(r.seq, 1);
    return FakePulse::polite(r);
  });
  kb_test::EnvOverride env("PULSE_SERVER", "unix:" + refusing.socket().string());
  kb_test::CapturedLog log;
  kb_test::FakeAudioHost host;
  kb_test::FakeDeviceSpec line;
  line.name = "Line In";
  line.display = "Line In";
  // The host layer knows exactly one device, so its name in the list shows where the list came
  // from.
  host.devices_spec = {line};
  auto with_host = routes();
  with_host.host = &host;

  EXPECT_EQ(capture::list_device_names(capture::enumerate_with(false, false, with_host)),
            std::vector<std::string>{"Line In"});
  EXPECT_TRUE(log.contains("listing PulseAudio devices failed, using the ALSA list: PulseAudio reply: the server "
                           "answered: access denied (error 1)",
                           "warning"));

  // Counted after the listing above, which asked the host layer itself. What matters is that the
  // number does not grow during the open.
  const std::size_t lists_before = host.list_calls();
  // This name does exist in the host layer, so a fall-back would have succeeded. The open must
  // pass on the server's error instead of switching to another device.
  auto in = capture::open_input_with(std::string("Line In"), false, with_host);
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error(), "PulseAudio reply: the server answered: access denied (error 1)");
  EXPECT_EQ(host.list_calls(), lists_before) << "no fall-back to the host layer when opening";
}

TEST(PulseCapture, TwoStreamsOfOneApplicationAreSummedAndAnotherApplicationIsLeftOut) {
  PulseServer server;
  PulseServer::Use use(server);
  auto a = server.play("Player One", server.tone_file("a", 440, 0.25, 30));
  // Plays on the other output, so the mix has to join streams from two devices. The three tones
  // lie far enough apart for windows of 100 ms to measure them separately.
  auto b = server.play("Player One", server.tone_file("b", 1000, 0.25, 30), std::string(PulseServer::kOtherSink));
  auto other = server.play("Player Two", server.tone_file("c", 3000, 0.25, 30));
  server.wait_streams("Player One", 2);
  server.wait_streams("Player Two", 1);

  auto in = capture::open_input_with(std::string("app:Player One"), false, routes());
  ASSERT_TRUE(in) << in.error();
  EXPECT_EQ(in->name, "app:Player One");
  EXPECT_EQ(in->sample_rate, 48000u);
  EXPECT_EQ(in->channels, 2u);
  // An application may pause without being lost, unlike the output device above, where this is
  // false.
  EXPECT_TRUE(in->silence_tolerant);
  EXPECT_EQ(in->consumer.capacity(), 192000u);

  collect(*in, 24000);
  const auto audio = collect(*in, 48000);
  ASSERT_EQ(audio.size(), 48000u * 2);
  for (std::size_t ch = 0; ch < 2; ++ch) {
    // Both tones must keep their full 0.25. A mix that averaged the two streams would show 0.125
    // for each.
    EXPECT_NEAR(level_at(audio, 2, ch, 48000, 440), 0.25, 0.01);
    EXPECT_NEAR(level_at(audio, 2, ch, 48000, 1000), 0.25, 0.01);
    // The other application plays on the same output as the first stream. A plain loopback of that
    // device would show its tone at 0.25; here at most a trace of 0.005 is allowed.
    EXPECT_LT(level_at(audio, 2, ch, 48000, 3000), 0.005);
  }
}

TEST(PulseCapture, AMovedStreamIsTappedAgainAndAQuitApplicationIsNotRunning) {
  PulseServer server;
  PulseServer::Use use(server);
  kb_test::CapturedLog log;
  auto player = server.play("Player One", server.tone_file("a", 440, 0.25, 60));
  const auto streams = server.wait_streams("Player One", 1);

  auto in = capture::open_input_with(std::string("app:Player One"), false, routes());
  ASSERT_TRUE(in) << in.error();
  // Skips 14400 frames, or 0.3 s, before the level is measured as the baseline for the check after
  // the move.
  collect(*in, 14400);
  EXPECT_NEAR(level_at(collect(*in, 48000), 2, 0, 48000, 440), 0.25, 0.01);

  const auto other = server.sink_index(PulseServer::kOtherSink);
  // The server moves the playback stream while it is being captured. The tap belongs to the old
  // device, so the input has to find the stream again by itself.
  server.pactl({"move-sink-input", std::to_string(streams[0].index), PulseServer::kOtherSink});
  // Within a rescan (about a second) the stream is tapped on its new device.
  const std::string tapped_again = "application stream tapped app=\"Player One\" sink_input=" +
                                   std::to_string(streams[0].index) + " sink=" + std::to_string(other);
  EXPECT_TRUE(kb_test::eventually([&] { return log.contains(tapped_again, "info"); }, 30s));
  // What came before and during the move is dropped; the new tap's audio
  // settles for half a second, then a second of it is judged.
  std::vector<float> backlog(in->consumer.available());
  // The buffer is as large as what is queued at this moment, so one pop empties the backlog and
  // the next audio judged comes after the move.
  in->consumer.pop(backlog);
  collect(*in, 24000);
  EXPECT_NEAR(level_at(collect(*in, 48000), 2, 0, 48000, 440), 0.25, 0.01);
  // The move must not count as a failure, because the application is still running.
  EXPECT_FALSE(in->health->has_failed());

  player->stop();
  const auto quit = Clock::now();
  ASSERT_TRUE(kb_test::eventually([&] { return in->health->has_failed(); }, 30s));
  // A rescan is due every second; ten of them are slack for a busy machine.
  EXPECT_LT(Clock::now() - quit, 10s) << "the quit was not noticed by a rescan";
  // The same text as when opening an application that is not running, so both cases lead to the
  // same error code.
  EXPECT_EQ(in->health->first_error(), std::optional<std::string>("application not running: Player One"));
  EXPECT_EQ(audio::input_error_code(in->health->first_error()), std::optional<std::string>("app_not_running"));

  auto again = capture::open_input_with(std::string("app:Player One"), false, routes());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "application not running: Player One");
}

TEST(PulseCapture, AnApplicationThatPlaysNothingOpensAndStaysSilent) {
  PulseServer server;
  PulseServer::Use use(server);
  kb_test::ChildProcess::Options options;
  options.env = server.client_env();
  // Subscribing keeps the client connected without playing anything, so the application is known
  // to the server but has no stream to tap.
  kb_test::ChildProcess idle({"pactl", "--client-name=Quiet App", "subscribe"}, options);
  ASSERT_TRUE(kb_test::eventually([&] {
    // Connects anew for each attempt. A failed connection counts as not there yet and is tried
    // again until the wait ends.
    auto c = pulse::Control::connect();
    auto s = c ? c->state() : kestrun_broadcaster_core::util::Result<pulse::PaState, std::string>(
                                  kestrun_broadcaster_core::util::err(std::string("no")));
    return s && s->app_running("Quiet App");
  }));
  auto in = capture::open_input_with(std::string("app:Quiet App"), false, routes());
  ASSERT_TRUE(in) << in.error();
  // An empty result and no failure belong together: nothing is delivered while no stream exists,
  // and that silence is not taken for a lost input.
  EXPECT_TRUE(collect_for(*in, 500ms).empty());
  EXPECT_FALSE(in->health->has_failed());

  // A stream it starts later is tapped within about a second.
  auto late = server.play("Quiet App", server.tone_file("late", 440, 0.25, 30));
  // Any sample is enough, since the queue was drained above and nothing but the new stream can
  // fill it.
  ASSERT_TRUE(kb_test::eventually([&] { return in->consumer.available() > 0; }, 30s));
}

}  // namespace
}  // namespace kb_pulse_test
