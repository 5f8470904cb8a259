/*
 * Works out a profile's listening address, whether it can be streamed, and whether a list holds
 * it. An entered address wins, even without a host or port.
 */
#include "api/profile.hpp"

#include "api/radio.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <string>

namespace kestrun_broadcaster_core::api {

std::optional<std::string> ServerProfile::effective_listen_url() const {
  if (listen_url) {
    const std::string_view entered = util::trim_unicode_space(*listen_url);
    if (!entered.empty()) return std::string(entered);
  }
  if (util::trim_unicode_space(host).empty() || port == 0) return std::nullopt;

  std::string out = tls ? "https://" : "http://";
  if (host.find(':') != std::string::npos) {
    out += "[" + host + "]";
  } else {
    out += host;
  }
  out += ":" + std::to_string(port);
  switch (kind) {
    case ServerKind::Icecast: out += mount; break;
    case ServerKind::Shoutcast1: out += "/;"; break;
    case ServerKind::Shoutcast2: {
      // A missing or zero stream number counts as 1, giving "/stream/1/".
      const std::uint32_t sid = stream_id.value_or(0) != 0 ? *stream_id : 1;
      out += "/stream/" + std::to_string(sid) + "/";
      break;
    }
  }
  return out;
}

bool ServerProfile::streamable() const { return is_mp3_format(format); }

bool contains(const std::vector<ServerProfile>& profiles, const ServerProfile& profile) {
  return std::find(profiles.begin(), profiles.end(), profile) != profiles.end();
}

}  // namespace kestrun_broadcaster_core::api
