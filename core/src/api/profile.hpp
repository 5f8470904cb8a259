#pragma once
// Server profiles: the streaming servers the user enters for stand-alone mode,
// the mode itself and the source protocols. A profile's password is not part
// of it; the secret store keeps it under "profile-password/" and the id.

#include "json/codec.hpp"
#include "json/value.hpp"
#include "util/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun_broadcaster_core::api {

// Whether streams and credentials come from the radio backend or the device
// streams to the user's own server profiles.
enum class Mode : std::uint8_t { Kestrun, Standalone };

inline constexpr auto json_enum(const Mode*) {
  return json::enumeration<Mode>({{Mode::Kestrun, "kestrun", "Kestrun"},
                                  {Mode::Standalone, "standalone", "Standalone"}});
}

// The source protocol of a server.
enum class ServerKind : std::uint8_t { Icecast, Shoutcast1, Shoutcast2 };

inline constexpr auto json_enum(const ServerKind*) {
  return json::enumeration<ServerKind>({{ServerKind::Icecast, "icecast", "Icecast"},
                                        {ServerKind::Shoutcast1, "shoutcast1", "Shoutcast1"},
                                        {ServerKind::Shoutcast2, "shoutcast2", "Shoutcast2"}});
}

// A value-initialised profile is the default one the web front end also
// starts a new profile from.
struct ServerProfile {
  std::string id;  // names the password in the secret store
  std::string name;
  bool enabled = true;
  ServerKind kind = ServerKind::Icecast;
  std::string host;  // an IPv6 address without brackets
  std::uint16_t port = 8000;
  bool tls = false;  // also picks the scheme of the derived listen URL
  std::string mount;
  std::string username = "source";
  std::optional<std::uint32_t> stream_id;  // SHOUTcast v2 stream number
  std::string format = "mp3";
  std::uint32_t bitrate = 128;  // kbit/s
  bool is_public = false;       // the server may list the stream publicly
  std::string station_name;
  std::string description;
  std::string genre;
  std::string url;
  std::optional<std::string> listen_url;  // as entered; blank means derive one

  // Where listeners reach the stream: the entered listen URL, else one derived
  // from host, port and protocol; absent without a usable host or port.
  std::optional<std::string> effective_listen_url() const;
  // Only MP3 can be sent: `format` is "mp3" in any letter case, untrimmed.
  bool streamable() const;

  bool operator==(const ServerProfile&) const = default;
};

inline constexpr auto json_record(const ServerProfile*) {
  using R = ServerProfile;
  return json::record<R>("ServerProfile",
                         json::field("id", &R::id, json::kDefault),
                         json::field("name", &R::name, json::kDefault),
                         json::field("enabled", &R::enabled, json::kDefault),
                         json::field("kind", &R::kind, json::kDefault),
                         json::field("host", &R::host, json::kDefault),
                         json::field("port", &R::port, json::kDefault),
                         json::field("tls", &R::tls, json::kDefault),
                         json::field("mount", &R::mount, json::kDefault),
                         json::field("username", &R::username, json::kDefault),
                         json::field("streamId", &R::stream_id, json::kDefault),
                         json::field("format", &R::format, json::kDefault),
                         json::field("bitrate", &R::bitrate, json::kDefault),
                         json::field("public", &R::is_public, json::kDefault),
                         json::field("stationName", &R::station_name, json::kDefault),
                         json::field("description", &R::description, json::kDefault),
                         json::field("genre", &R::genre, json::kDefault),
                         json::field("url", &R::url, json::kDefault),
                         json::field("listenUrl", &R::listen_url, json::kDefault));
}

// A station keeps far fewer: the whole list lives in "state.json", which
// has to stay well within the size its reader takes.
inline constexpr std::size_t kMaxProfiles = 64;

// Whether the list holds a profile equal to `profile` in every field.
bool contains(const std::vector<ServerProfile>& profiles, const ServerProfile& profile);

}  // namespace kestrun_broadcaster_core::api
