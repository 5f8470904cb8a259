// The control connection against a real sound server, and against scripted
// fakes for what a real server will not do.

#include "audio/pulse_capture.hpp"
#include "audio/pulse_client.hpp"
#include "audio/pulse_control.hpp"
#include "pulse/fake_pulse.hpp"
#include "support/pulse_server.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cstring>
#include <chrono>

namespace kb_pulse_test {
namespace {

using namespace std::chrono_literals;
using kb_test::PulseServer;
using Clock = std::chrono::steady_clock;

// Gives back a pointer into `items` itself, or null when no element matches. It stays valid only
// while the vector lives unchanged, so the tests keep the state in a local variable and check the
// pointer before using it.
template <typename T, typename F>
const T* find_if(const std::vector<T>& items, F&& pred) {
  auto it = std::find_if(items.begin(), items.end(), pred);
  return it == items.end() ? nullptr : &*it;
}

TEST(PulseControl, ReadsTheServersStateInFiveRequests) {
  PulseServer server;
  PulseServer::Use use(server);
  // The tone goes to the sink that is not the default. A stream wrongly credited to the default
  // sink would then fail the comparison with `other->index` further down.
  auto player = server.play("Tone Player", server.tone_file("tone", 440, 0.5, 30), std::string(PulseServer::kOtherSink));
  const auto streams = server.wait_streams("Tone Player", 1);

  auto control = pulse::Control::connect();
  ASSERT_TRUE(control) << control.error();
  // `seq()` is the number the next request will carry. Connecting used 0 for the authentication
  // and 1 for the client name, so it stands at 2.
  EXPECT_EQ(control->seq(), 2u);
  EXPECT_EQ(control->version(), 35u);
  auto state = control->state();
  ASSERT_TRUE(state) << state.error();
  // The state took requests 2 to 6, one for each of its five parts, which leaves 7 as the next. A
  // request added to or dropped from `state()` shows up here.
  EXPECT_EQ(control->seq(), 7u);

  EXPECT_EQ(state->server.default_sink_name, std::optional<std::string>(PulseServer::kMainSink));
  EXPECT_EQ(state->server.default_source_name, std::optional<std::string>(PulseServer::kMic));

  const auto* main = find_if(state->sinks, [](const pulse::SinkInfo& s) { return s.name == PulseServer::kMainSink; });
  const auto* other = find_if(state->sinks, [](const pulse::SinkInfo& s) { return s.name == PulseServer::kOtherSink; });
  ASSERT_TRUE(main && other);
  EXPECT_EQ(pulse::label(main->description, main->name), PulseServer::kMainSinkLabel);
  EXPECT_EQ(main->sample_spec, (pulse::SampleSpec{pulse::kFormatFloat32Le, 2, 48000}));
  EXPECT_EQ(main->channel_map.size(), 2u);
  ASSERT_TRUE(main->monitor_source);
  EXPECT_EQ(main->index, server.sink_index(PulseServer::kMainSink));

  // Follows the monitor link both ways: the sink gives the index of its monitor source, and that
  // source must name the same sink. The microphone, a real input, must name none.
  const auto* monitor = find_if(state->sources, [&](const pulse::SourceInfo& s) { return s.index == *main->monitor_source; });
  ASSERT_TRUE(monitor);
  EXPECT_EQ(monitor->monitor_of_sink, std::optional<std::uint32_t>(main->index));
  const auto* mic = find_if(state->sources, [](const pulse::SourceInfo& s) { return s.name == PulseServer::kMic; });
  ASSERT_TRUE(mic);
  EXPECT_FALSE(mic->monitor_of_sink);
  EXPECT_EQ(pulse::label(mic->description, mic->name), PulseServer::kMicLabel);

  ASSERT_EQ(state->sink_inputs.size(), 1u);
  EXPECT_EQ(state->sink_inputs[0].index, streams[0].index);
  EXPECT_EQ(state->sink_inputs[0].sink, other->index);
  EXPECT_EQ(state->app_streams("Tone Player"), (std::vector<pulse::StreamKey>{{streams[0].index, other->index}}));
  EXPECT_TRUE(state->app_running("Tone Player"));
  // Application names are compared with their case, so the lower-case spelling does not match.
  EXPECT_FALSE(state->app_running("tone player"));

  // Our own connection is among the clients, under the program's name, and
  // never counts as an application.
  const bool own = std::any_of(state->clients.begin(), state->clients.end(), [](const pulse::ClientInfo& c) {
    return pulse::prop(c.proplist, "application.name") == std::optional<std::string>("Kestrun Broadcaster");
  });
  EXPECT_TRUE(own);
  EXPECT_FALSE(state->app_running("Kestrun Broadcaster"));

  auto source = control->default_source();
  ASSERT_TRUE(source) << source.error();
  EXPECT_EQ(source->name, PulseServer::kMic);
  // Asking for the default source costs exactly one more request, number 7.
  EXPECT_EQ(control->seq(), 8u);
}

TEST(PulseControl, AnApplicationConnectedButSilentIsRunningWithoutStreams) {
  PulseServer server;
  PulseServer::Use use(server);
  // pactl's "subscribe" keeps a client connected without playing anything.
  kb_test::ChildProcess::Options options;
  options.env = server.client_env();
  kb_test::ChildProcess idle({"pactl", "--client-name=Quiet App", "subscribe"}, options);
  // The child process needs a moment to start and register, so each try opens a fresh connection
  // and reads a new state. A failed connect or read counts as "not yet", not as a failure of the
  // test.
  ASSERT_TRUE(kb_test::eventually([&] {
    auto c = pulse::Control::connect();
    if (!c) return false;
    auto s = c->state();
    return s && s->app_running("Quiet App");
  }));
  auto control = pulse::Control::connect();
  ASSERT_TRUE(control);
  auto state = control->state();
  ASSERT_TRUE(state);
  // The state still counts this client as running although it owns no stream, so an empty stream
  // list must not be read as "the application has quit".
  EXPECT_TRUE(state->app_streams("Quiet App").empty());
}

TEST(PulseControl, NoSocketAnywhere) {
  kb_test::TempDir empty;
  // Every place the search could find a socket is closed off: no server is named, and both runtime
  // directories lead into an empty temporary one. Without this the test could reach the sound
  // server of the machine it runs on.
  kb_test::EnvOverride a("PULSE_SERVER", std::nullopt), b("PULSE_RUNTIME_PATH", (empty / "pulse").string()),
      c("XDG_RUNTIME_DIR", empty.path().string());
  auto control = pulse::Control::connect();
  ASSERT_FALSE(control);
  EXPECT_EQ(control.error(), "no PulseAudio socket");
  auto client = pulse::connect_client();
  ASSERT_FALSE(client);
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test. The rest of the text comes from the client library and is left open.
  EXPECT_EQ(client.error().rfind("PulseAudio: ", 0), 0u) << client.error();
}

TEST(PulseControl, AnAnswerThatNeverComesIsAbandonedAfterItsLimitWhileTheCallerSleeps) {
  // `tx` stays in scope to the end without sending, so only the time limit can end the wait.
  auto [tx, rx] = kestrun_broadcaster_core::runtime::oneshot<bool>();
  timespec cpu_before{}, cpu_after{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_before);
  const auto start = Clock::now();
  EXPECT_FALSE(pulse::block_on_timeout(rx, 300ms));
  EXPECT_GE(Clock::now() - start, 300ms);
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_after);
  // The nanosecond difference may be negative, and the sum still comes out right: from 1.9 s to
  // 2.1 s gives 1 - 0.8 = 0.2 s. The clock counts this thread's processor time alone, so spinning
  // for the whole 300 ms would show about 0.3 and break the 0.1 limit.
  const double cpu = static_cast<double>(cpu_after.tv_sec - cpu_before.tv_sec) +
                     static_cast<double>(cpu_after.tv_nsec - cpu_before.tv_nsec) * 1e-9;
  EXPECT_LT(cpu, 0.1) << "the wait slept rather than spun";
  // An answer that came is taken.
  auto [tx2, rx2] = kestrun_broadcaster_core::runtime::oneshot<bool>();
  ASSERT_TRUE(tx2.send(true));
  EXPECT_EQ(pulse::block_on_timeout(rx2, 300ms), std::optional<bool>(true));
  (void)tx;
}

TEST(PulseControl, ASocketNobodyListensOn) {
  kb_test::TempDir dir;
  const auto path = dir / "native";
  {
    // Bound and closed again: the file stays, nobody accepts.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // `addr` starts zeroed and at most one byte less than the field is copied, so the path always
    // ends in a NUL.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  kb_test::EnvOverride a("PULSE_SERVER", "unix:" + path.string());
  auto control = pulse::Control::connect();
  ASSERT_FALSE(control);
  // The message carries the bare path, without the `unix:` prefix given in the variable.
  EXPECT_EQ(control.error(), "PulseAudio " + path.string() + ": Connection refused");
}

TEST(PulseControl, RefusedAuthentication) {
  FakePulse fake([](const Request& r) -> std::optional<std::vector<std::uint8_t>> {
    if (r.command == pulse::command::Auth) return FakePulse::error(r.seq, 1);
    return FakePulse::polite(r);
  });
  auto control = pulse::Control::connect_to(fake.socket(), "cookie");
  ASSERT_FALSE(control);
  EXPECT_EQ(control.error(), "PulseAudio reply: the server answered: access denied (error 1)");
  // The connection was closed, not left open.
  EXPECT_TRUE(kb_test::eventually([&] { return fake.client_closed(); }));
  const auto requests = fake.requests();
  // The client stopped at the refusal: the authentication, number 0, is the only request, and no
  // client name followed it.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].seq, 0u);
}

TEST(PulseControl, TheCookieIsSentAtItsFixedLengthWithTheCappedVersion) {
  // The fake offers version 40, above the client's own 35. The lower of the two is used, so the
  // connection settles on 35.
  FakePulse fake([](const Request& r) { return FakePulse::polite(r, 40); });
  auto control = pulse::Control::connect_to(fake.socket(), "abc");
  ASSERT_TRUE(control) << control.error();
  EXPECT_EQ(control->version(), 35u);
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The three characters of the cookie are followed by 253 zero bytes, since the field has a fixed
  // length of 256 whatever the length of the cookie given.
  std::vector<std::uint8_t> cookie(256, 0);
  cookie[0] = 'a';
  cookie[1] = 'b';
  cookie[2] = 'c';
  EXPECT_EQ(requests[0].body, pulse::TagWriter().u32(35).arbitrary(cookie).bytes());
  EXPECT_EQ(requests[1].command, pulse::command::SetClientName);
  EXPECT_EQ(requests[1].seq, 1u);
  // The closing NUL is part of the property's value on the wire, so it is appended as a character
  // of its own. Written inside the literal, it would be lost when the string is built.
  EXPECT_EQ(requests[1].body, pulse::TagWriter().proplist({{"application.name", std::string("Kestrun Broadcaster") + '\0'}}).bytes());
}

TEST(PulseControl, AReplyOutOfOrderFailsTheWholeState) {
  FakePulse fake([](const Request& r) -> std::optional<std::vector<std::uint8_t>> {
    // The sink list is request 3, after authentication 0, client name 1 and server info 2.
    // Answering with number 5 therefore gives the "5 != 3" in the expected text.
    if (r.command == pulse::command::GetSinkInfoList) return FakePulse::reply(5);
    if (r.command == pulse::command::GetServerInfo) {
      return FakePulse::reply(r.seq, pulse::TagWriter()
                                         .string("pulseaudio")
                                         .string("16.1")
                                         .string("user")
                                         .string("host")
                                         .sample_spec({3, 2, 44100})
                                         .string("sink")
                                         .string(std::nullopt)
                                         .u32(9)
                                         .channel_map(std::vector<std::uint8_t>{1, 2}));
    }
    return FakePulse::polite(r);
  });
  auto control = pulse::Control::connect_to(fake.socket(), "");
  ASSERT_TRUE(control) << control.error();
  auto state = control->state();
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error(), "PulseAudio reply out of order (5 != 3)");
}

TEST(PulseControl, AnOlderServerIsSpokenToInItsOwnVersion) {
  // Version 14: records without the fields of later versions.
  FakePulse fake([](const Request& r) -> std::optional<std::vector<std::uint8_t>> {
    pulse::TagWriter w;
    const std::vector<std::uint8_t> stereo = {1, 2};
    const std::vector<std::uint32_t> vol = {65536, 65536};
    switch (r.command) {
      case pulse::command::GetServerInfo:
        w.string("pa").string("0.9").string("u").string("h").sample_spec({3, 2, 44100}).string("out").string("in").u32(1);
        break;
      case pulse::command::GetSinkInfoList:
        // The sink has index 4, and the 5 after the mute flag is the index of its monitor source.
        // The stream in the next case refers to this sink by the same 4.
        w.u32(4).string("out").string("Speakers").sample_spec({3, 2, 44100}).channel_map(stereo).u32(0).cvolume(vol)
            .boolean(false).u32(5).string("out.monitor").usec(0).string("drv").u32(0)
            .proplist({}).usec(0);
        break;
      case pulse::command::GetSinkInputInfoList:
        w.u32(8).string("music").u32(0).u32(2).u32(4).sample_spec({3, 2, 44100}).channel_map(stereo).cvolume(vol)
            .usec(0).usec(0).string("speex").string("drv").boolean(false)
            .proplist({{"application.process.binary", std::string("  player  ") + '\0'}});
        break;
      default:
        // Passing 14 here also covers the authentication, which is where the client learns the
        // version. The lower of 35 and 14 then governs how the records above are read.
        return FakePulse::polite(r, 14);
    }
    return FakePulse::reply(r.seq, w);
  });
  auto control = pulse::Control::connect_to(fake.socket(), "");
  ASSERT_TRUE(control) << control.error();
  EXPECT_EQ(control->version(), 14u);
  auto state = control->state();
  ASSERT_TRUE(state) << state.error();
  ASSERT_EQ(state->sinks.size(), 1u);
  EXPECT_EQ(state->sinks[0].monitor_source, std::optional<std::uint32_t>(5));
  EXPECT_TRUE(state->server.channel_map.empty());
  // The key holds the stream's index first and its sink's second, here stream 8 on sink 4.
  EXPECT_EQ(state->app_streams("player"), (std::vector<pulse::StreamKey>{{8, 4}}));
}

TEST(PulseControl, AServerThatNeverAnswersTimesOutAfterThreeSeconds) {
  FakePulse fake([](const Request&) { return std::nullopt; });
  const auto start = Clock::now();
  auto control = pulse::Control::connect_to(fake.socket(), "");
  const auto waited = Clock::now() - start;
  ASSERT_FALSE(control);
  EXPECT_EQ(control.error(), "PulseAudio reply: no answer within 3 s");
  // The lower bound sits 100 ms under the limit to allow for timer tolerance, and the upper one
  // leaves a slow machine room.
  EXPECT_GE(waited, 2900ms);
  EXPECT_LT(waited, 10s) << "the time-out did not end the wait";
}

TEST(PulseControl, AnErrorAnswerAndAnUnknownCommandAreReplyErrors) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> answer;
    std::string text;
  };
  // The answers replace the reply to the server info request, number 2, which is why the second
  // number is 2 in each full one. The short reply holds only the command, one tag byte and four
  // value bytes, so reading the sequence number fails at byte 5.
  const std::vector<Case> cases = {
      {"error answer", FakePulse::error(2, 5), "PulseAudio reply: the server answered: no such entity (error 5)"},
      {"unknown command", pulse::TagWriter().u32(500).u32(2).bytes(), "PulseAudio reply: unknown command 500"},
      {"another command", pulse::TagWriter().u32(61).u32(2).bytes(), "PulseAudio reply: unexpected command 61"},
      {"short reply", pulse::TagWriter().u32(2).bytes(), "PulseAudio reply: reply ends inside a u32 at byte 5"},
  };
  for (const Case& c : cases) {
    FakePulse fake([&](const Request& r) -> std::optional<std::vector<std::uint8_t>> {
      // Only the server info is spoiled. Connecting goes through politely, so the error must come
      // from `state()`.
      if (r.command == pulse::command::GetServerInfo) return c.answer;
      return FakePulse::polite(r);
    });
    auto control = pulse::Control::connect_to(fake.socket(), "");
    ASSERT_TRUE(control) << c.what;
    auto state = control->state();
    ASSERT_FALSE(state) << c.what;
    EXPECT_EQ(state.error(), c.text) << c.what;
  }
}

}  // namespace
}  // namespace kb_pulse_test

namespace kb_pulse_test {
namespace {

// The client library against a server that takes it in but never answers
// the record request: the open gives up after 5 s with its own text.
TEST(PulseRecord, ARecordRequestWithoutAnswerIsGivenUpAfterFiveSeconds) {
  FakePulse fake([](const Request& r) -> std::optional<std::vector<std::uint8_t>> {
    if (r.command == 5) return std::nullopt;  // CREATE_RECORD_STREAM
    return FakePulse::polite(r);
  });
  // `open_source` takes no socket path, so the fake has to be reached through the environment.
  kb_test::EnvOverride env("PULSE_SERVER", "unix:" + fake.socket().string());
  pulse::SourceInfo source;
  source.index = 0;
  source.name = "fake_mic";
  // The two channels here must agree with the two entries of the channel map below.
  source.sample_spec = {pulse::kFormatFloat32Le, 2, 48000};
  source.channel_map = {1, 2};
  const auto start = Clock::now();
  auto in = pulse::open_source(source, "Fake Mic");
  const auto waited = Clock::now() - start;
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error(), "Fake Mic: PulseAudio did not answer the record request");
  EXPECT_GE(waited, 4900ms);
  EXPECT_LT(waited, 15s);
  bool asked = false;
  // Proves that the record request reached the server. Otherwise a wait that ran out at an earlier
  // step could pass for this one.
  for (const auto& r : fake.requests()) asked = asked || r.command == 5;
  EXPECT_TRUE(asked);
}

}  // namespace
}  // namespace kb_pulse_test
