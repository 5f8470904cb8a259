#pragma once
// The URLs by which a running source's now-playing title is set on the
// server: an administrative HTTP request separate from the source
// connection. The caller sends it with its own client and credentials.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrun_broadcaster_core::icecast::metadata {

// "{scheme}://{host}:{port}/admin/metadata?mount={mount}&mode=updinfo&song={song}"
std::string metadata_url(std::string_view host, std::uint16_t port, bool tls, std::string_view mount,
                         std::string_view song);

// "{scheme}://{host}:{port}/admin.cgi?{sid={sid}&}pass={password}&mode=updinfo&song={song}";
// the stream id only for SHOUTcast v2. The password travels in the query,
// so it is encoded like the song.
std::string shoutcast_metadata_url(std::string_view host, std::uint16_t port, bool tls, std::optional<std::uint32_t> sid,
                                   std::string_view password, std::string_view song);

// Every byte but ASCII letters, digits and "-._~" as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);

}  // namespace kestrun_broadcaster_core::icecast::metadata
