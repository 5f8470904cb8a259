// The page is served from the program itself, so the window shows the page it
// was built with and nothing on disk can replace it; each answer carries its
// content type, and the page its security policy.

#include "window/assets.hpp"

#include "log/log.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace kestrun_broadcaster_app::window {

namespace kb = kestrun_broadcaster_core;

namespace {

// Not `LOG`: the folder's files compile as one unit, and gtk_app.cpp has that name.
const kb::log::Target ASSETS_LOG{"kestrun_broadcaster_app::window"};

const EmbeddedAsset* find(std::span<const EmbeddedAsset> table, std::string_view path) {
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  if (it == table.end() || it->path != path) return nullptr;
  return &*it;
}

}  // namespace

std::string content_type_of(std::string_view path) {
  struct Type {
    std::string_view ext;
    std::string_view mime;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"},   {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},     {".woff2", "font/woff2"},   {".woff", "font/woff"},
      {".png", "image/png"},    {".svg", "image/svg+xml"},  {".json", "application/json"},
      {".ico", "image/x-icon"}, {".txt", "text/plain"},
  };
  for (const auto& t : kTypes) {
    if (path.ends_with(t.ext)) return std::string(t.mime);
  }
  return "application/octet-stream";
}

kb::util::Result<Served, std::string> serve(std::span<const EmbeddedAsset> table, std::string_view request_path) {
  std::string path(request_path.empty() ? "/index.html" : request_path);
  if (path.front() != '/') path.insert(path.begin(), '/');
  if (path == "/") path = "/index.html";
  const EmbeddedAsset* asset = find(table, path);
  if (!asset) {
    const std::string candidates[] = {path + ".html", (path.ends_with("/") ? path : path + "/") + "index.html",
                                      "/index.html"};
    for (const auto& c : candidates) {
      asset = find(table, c);
      if (asset) {
        ASSETS_LOG.debug("asset {} not found; answering {}", path, c);
        break;
      }
    }
  }
  if (!asset) return kb::util::err("no asset for " + path + " and no page to fall back on");

  std::string body(asset->original_size, '\0');
  std::size_t size = body.size();
  if (BrotliDecoderDecompress(asset->size, asset->data, &size, reinterpret_cast<uint8_t*>(body.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != asset->original_size) {
    return kb::util::err("the asset " + std::string(asset->path) + " does not decompress");
  }
  Served served;
  served.path = std::string(asset->path);
  served.content_type = content_type_of(asset->path);
  served.body = std::move(body);
  if (served.content_type == "text/html") served.policy = std::string(kContentSecurityPolicy);
  return served;
}

}  // namespace kestrun_broadcaster_app::window
