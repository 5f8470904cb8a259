#include "api/profile.hpp"

#include "api/radio.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <string>

namespace kestrun_broadcaster_core::api {

namespace {

// Decodes the well-formed UTF-8 sequence at `text[at]`, or gives nothing.
bool decode_at(std::string_view text, std::size_t at, char32_t& cp, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(text[at]);
  if (b0 < 0x80) {
    cp = b0;
    len = 1;
    return true;
  }
  std::size_t n = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return false;
  }
  if (at + n > text.size()) return false;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(text[at + i]);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  len = n;
  return true;
}

// Trims Unicode white space at both ends; a malformed byte stops the trimming.
std::string_view trim_space(std::string_view text) {
  char32_t cp = 0;
  std::size_t len = 0;
  while (!text.empty() && decode_at(text, 0, cp, len) && util::is_unicode_space(cp)) text.remove_prefix(len);
  while (!text.empty()) {
    // The last sequence starts at most three continuation bytes back.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    if (!decode_at(text, start, cp, len) || start + len != text.size() || !util::is_unicode_space(cp)) break;
    text.remove_suffix(len);
  }
  return text;
}

template <typename T>
util::Result<T, std::string> argument(const json::Value& args, std::string_view command, std::string_view name) {
  auto invalid = [&](const std::string& why) {
    return "invalid args `" + std::string(name) + "` for command `" + std::string(command) + "`: " + why;
  };
  const json::Value* v = args.is_object() ? args.find(name) : nullptr;
  if (!v) {
    return util::err(invalid("command " + std::string(command) + " missing required key " + std::string(name)));
  }
  auto read = json::from_value<T>(*v);
  if (!read) return util::err(invalid(read.error().to_string()));
  return std::move(read).value();
}

}  // namespace

std::optional<std::string> ServerProfile::effective_listen_url() const {
  if (listen_url) {
    const std::string_view entered = trim_space(*listen_url);
    if (!entered.empty()) return std::string(entered);
  }
  if (trim_space(host).empty() || port == 0) return std::nullopt;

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

util::Result<ServerProfile, std::string> profile_argument(const json::Value& args, std::string_view command) {
  return argument<ServerProfile>(args, command, "profile");
}

util::Result<Mode, std::string> mode_argument(const json::Value& args, std::string_view command) {
  return argument<Mode>(args, command, "mode");
}

}  // namespace kestrun_broadcaster_core::api
