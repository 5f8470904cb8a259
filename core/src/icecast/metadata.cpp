#include "icecast/metadata.hpp"

namespace kestrun_broadcaster_core::icecast::metadata {
namespace {

// "{scheme}://{host}:{port}" with an IPv6 literal in brackets.
std::string origin(std::string_view host, std::uint16_t port, bool tls) {
  std::string out = tls ? "https://" : "http://";
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

std::string metadata_url(std::string_view host, std::uint16_t port, bool tls, std::string_view mount,
                         std::string_view song) {
  return origin(host, port, tls) + "/admin/metadata?mount=" + percent_encode(mount) +
         "&mode=updinfo&song=" + percent_encode(song);
}

std::string shoutcast_metadata_url(std::string_view host, std::uint16_t port, bool tls, std::optional<std::uint32_t> sid,
                                   std::string_view password, std::string_view song) {
  std::string out = origin(host, port, tls) + "/admin.cgi?";
  if (sid) out += "sid=" + std::to_string(*sid) + "&";
  return out + "pass=" + percent_encode(password) + "&mode=updinfo&song=" + percent_encode(song);
}

}  // namespace kestrun_broadcaster_core::icecast::metadata
