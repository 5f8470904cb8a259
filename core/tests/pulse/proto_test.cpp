// What counts as an application, the texts of devices, and replies that end
// early or carry the wrong tags.

#include "audio/pulse_proto.hpp"

#include <gtest/gtest.h>

namespace kb_pulse_test {
namespace {

namespace pulse = kestrun_broadcaster_core::audio::pulse;

// Property values carry a closing NUL, as PulseAudio sends them; the expected names below have
// none, so app_identity has to drop it.
std::string cstr(std::string s) { return s + '\0'; }

TEST(PulseProto, ApplicationIdentity) {
  struct Case {
    const char* what;
    pulse::Proplist props;
    std::optional<std::string> identity;
  };
  // The NUL case passes a length of 6 because a plain literal would end the string at the NUL and
  // test nothing. The blank name has to be trimmed before it is judged empty, or the fallback to
  // the binary would not happen.
  const std::vector<Case> cases = {
      {"name", {{"application.name", cstr("Music")}}, "Music"},
      {"name trimmed", {{"application.name", cstr("  Music \t")}}, "Music"},
      {"binary without a name", {{"application.process.binary", cstr("mpv")}}, "mpv"},
      {"blank name falls back to the binary",
       {{"application.name", cstr("   ")}, {"application.process.binary", cstr("mpv")}},
       "mpv"},
      {"bytes after a NUL are not part of it", {{"application.name", std::string("Mu\0sic", 6)}}, "Mu"},
      {"neither", {{"media.name", cstr("x")}}, std::nullopt},
      {"the program itself", {{"application.name", cstr("Kestrun Broadcaster")}}, std::nullopt},
      {"invalid UTF-8 is replaced", {{"application.name", cstr("a\xff")}}, "a\xef\xbf\xbd"},
  };
  for (const Case& c : cases) EXPECT_EQ(pulse::app_identity(c.props), c.identity) << c.what;
}

TEST(PulseProto, RunningAndStreamsMatchExactlyAndNeverTheProgram) {
  pulse::PaState s;
  for (auto [index, sink, app] : std::vector<std::tuple<std::uint32_t, std::uint32_t, std::string>>{
           {4, 0, "Player"}, {5, 1, "Player"}, {6, 0, "Kestrun Broadcaster"}, {7, 0, "player"}}) {
    pulse::SinkInputInfo i;
    i.index = index;
    i.sink = sink;
    i.proplist = {{"application.name", cstr(app)}};
    s.sink_inputs.push_back(i);
  }
  pulse::ClientInfo idle;
  idle.proplist = {{"application.process.binary", cstr("Idle")}};
  s.clients.push_back(idle);
  // Stream 5 plays on another sink yet still matches; 6 is the program's own and 7 differs in
  // case. The keys keep the order of sink_inputs.
  EXPECT_EQ(s.app_streams("Player"), (std::vector<pulse::StreamKey>{{4, 0}, {5, 1}}));
  // Idle has a client but no stream, so running is decided from the clients too, with the same
  // fallback to the binary name.
  EXPECT_TRUE(s.app_running("Idle"));
  EXPECT_TRUE(s.app_streams("Idle").empty());
  EXPECT_FALSE(s.app_running("Kestrun Broadcaster"));
  EXPECT_TRUE(s.app_streams("Kestrun Broadcaster").empty());
  EXPECT_FALSE(s.app_running("Play"));
}

TEST(PulseProto, LabelPrefersTheDescription) {
  EXPECT_EQ(pulse::label(std::string("USB Mic"), "alsa_input.usb"), "USB Mic");
  EXPECT_EQ(pulse::label(std::nullopt, "alsa_input.usb"), "alsa_input.usb");
  EXPECT_EQ(pulse::label(std::string("Mic \xc3"), "x"), "Mic \xef\xbf\xbd");
}

TEST(PulseProto, EveryShortenedClientListFailsWithAText) {
  pulse::TagWriter w;
  w.u32(3).string("player").u32(1).string("protocol-native.c").proplist({{"application.name", cstr("Player")}});
  const auto& whole = w.bytes();
  auto ok = pulse::decode_clients(whole, 35);
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ(ok->front().index, 3u);
  // Cuts run from one byte up to all but the last, so a single missing byte has to be noticed; an
  // empty reply is not part of this loop.
  for (std::size_t n = 1; n < whole.size(); ++n) {
    auto cut = pulse::decode_clients(std::span<const std::uint8_t>(whole.data(), n), 35);
    EXPECT_FALSE(cut) << "cut at " << n;
  }
  // Before version 13 a client has no property list.
  auto old = pulse::decode_clients(whole, 12);
  EXPECT_FALSE(old) << "the property list is left over";
}

TEST(PulseProto, WrongTagsAndForgedCountsAreRefused) {
  pulse::TagWriter wrong;
  wrong.string("not a number");
  auto head = pulse::read_reply_head(wrong.bytes());
  ASSERT_FALSE(head);
  // 116 is the letter t, the tag PulseAudio puts before a string.
  EXPECT_EQ(head.error(), "expected a u32 at byte 0, found tag 116");

  // A sink claiming four billion ports ends at the end of the reply.
  pulse::TagWriter sink;
  const std::vector<std::uint8_t> map = {1, 2};
  const std::vector<std::uint32_t> vol = {1, 1};
  // The fields follow the order in which a sink is decoded, and the last u32 is the port count
  // with no ports after it. The decoder has to fail on the missing bytes, whatever the count
  // promises.
  sink.u32(0).string("s").string(std::nullopt).sample_spec({5, 2, 48000}).channel_map(map).u32(0).cvolume(vol)
      .boolean(false).u32(1).string("s.monitor").usec(0).string("d").u32(0).proplist({}).usec(0).volume(1).u32(0)
      .u32(1).u32(0).u32(0xFFFFFFFFu);
  auto sinks = pulse::decode_sinks(sink.bytes(), 35);
  ASSERT_FALSE(sinks);
  EXPECT_NE(sinks.error().find("reply ends inside"), std::string::npos) << sinks.error();

  EXPECT_EQ(pulse::packet_length(pulse::frame_packet(std::vector<std::uint8_t>(10))).value(), 10u);
  std::vector<std::uint8_t> audio = pulse::frame_packet(std::vector<std::uint8_t>(4));
  // The channel is the big-endian word at bytes 4 to 7, and a control packet has 0xFFFFFFFF there,
  // so clearing its last byte is enough to change the kind.
  audio[7] = 0;  // channel 0xFFFFFF00: a stream's data, not a control packet
  EXPECT_FALSE(pulse::packet_length(audio));
}

}  // namespace
}  // namespace kb_pulse_test
