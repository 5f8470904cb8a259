#pragma once
// Shared by the stand-alone station's tests: the profiles they stream with,
// what icecast2 lists, and what a listener of a mount hears.

#include "api/profile.hpp"
#include "encoder/mp3frame.hpp"

#include "support/icecast_server.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace standalone_test {

namespace api = kestrun_broadcaster_core::api;

// An Icecast profile for the fixture's plain port (or its TLS port).
api::ServerProfile icecast_profile(const kb_test::IcecastServer& server, std::string mount, std::uint32_t bitrate,
                                   bool tls = false);
// A SHOUTcast v1 profile for the fixture's shoutcast-mount.
api::ServerProfile shoutcast_profile(const kb_test::IcecastServer& server, std::uint32_t bitrate);

// The mounts icecast2 lists now, each with its "stream_start". A status page
// that does not answer is asked again for up to a minute; after that the test
// fails and this throws, so no caller reads an unanswered page as empty.
std::map<std::string, std::string> listed_sources(const kb_test::IcecastServer& server);

// What a listener of `mount` gets: the server's reply head (names in lower
// case) and the MP3 frames of the first `bytes` bytes of audio.
struct Heard {
  std::map<std::string, std::string> head;
  std::vector<kestrun_broadcaster_core::encoder::mp3frame::FrameHeader> frames;
};
Heard listen(const kb_test::IcecastServer& server, const std::string& mount, std::size_t bytes);

// The root mean square level (full scale 1.0) of `frames` MP3 frames of a
// mount decoded by mpg123, after its first half second; 0 when nothing came.
double decoded_level(const kb_test::IcecastServer& server, const std::string& mount, int frames);

}  // namespace standalone_test
