#pragma once
// The front end, compiled into the program: every file of its build stored
// Brotli-compressed by path, and the answers to the page's requests under
// the application's scheme.

#include "util/result.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrun_broadcaster_app::window {

struct EmbeddedAsset {
  std::string_view path;  // begins with "/"
  const unsigned char* data;
  std::size_t size;
  std::size_t original_size;
};

// The generated table, sorted by path, and the window icon (PNG).
std::span<const EmbeddedAsset> embedded_assets();
std::span<const unsigned char> embedded_icon_png();

// The page's policy. The bridge's own script is a user script, which the
// policy does not govern, so it needs no hash here.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self' data:; connect-src 'self' ipc: " KB_SHELL_IPC_ORIGIN;

struct Served {
  std::string path;  // the asset that answered
  std::string content_type;
  std::string body;  // decompressed
  std::optional<std::string> policy;  // HTML only
};

// Answers a request's path: the asset of that path, else the path with
// ".html", else the path followed by "/index.html", else the page itself.
// Fails only when not even the page is there, or an asset does not
// decompress.
kestrun_broadcaster_core::util::Result<Served, std::string> serve(std::span<const EmbeddedAsset> table,
                                                                 std::string_view request_path);
std::string content_type_of(std::string_view path);

}  // namespace kestrun_broadcaster_app::window
