#pragma once
// The updater: a JSON manifest of the newest release at the update endpoint
// ("version", "notes", "pub_date" in RFC 3339, "url" of the package,
// "signature" holding its minisign signature file), a download capped in
// size and checked against the build's public key, and the package (the
// program itself) written beside the running executable and renamed over it.

#include "updater/handle.hpp"
#include "updater/minisign.hpp"
#include "webclient/web_client.hpp"

#include "util/result.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrun_broadcaster_app::updater {

struct Settings {
  std::string endpoint;    // the manifest's URL
  std::string public_key;  // the build setting's form (updater/minisign.hpp)
  std::size_t max_package = std::size_t{256} << 20;
  // Where the package goes; empty: the running executable.
  std::filesystem::path target;
  std::string current_version;
  std::chrono::milliseconds manifest_limit{30'000};
  std::chrono::milliseconds download_limit{600'000};
};

// The build's settings for the running program.
Settings build_settings(std::string current_version);

struct Manifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
};
kestrun_broadcaster_core::util::Result<Manifest, std::string> parse_manifest(std::string_view text);

// https, or plain http to this machine only; at most 2,048 bytes, with no
// blank or control character, as it goes into a request line.
bool allowed_url(std::string_view url);

// A release's signature names its version in the trusted comment, exactly
// "kestrun-broadcaster {version}" (`minisign -S -t`): the manifest is not
// signed, so its version alone could offer an old signed release as new.
inline constexpr std::string_view kSignedVersionPrefix = "kestrun-broadcaster ";
// The version a trusted comment names; nothing when it is not of that form.
std::optional<std::string> signed_version(std::string_view trusted_comment);
// Whether a package whose signature carries `trusted_comment` may replace
// the running version as the `offered` one; the error says why not.
kestrun_broadcaster_core::util::Result<void, std::string> check_signed_version(std::string_view trusted_comment,
                                                                               std::string_view offered,
                                                                               std::string_view running);

using ChunkSeen = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;
using DownloadDone = std::function<void()>;

class Updater {
public:
  // Fails with a text: a key that does not read, an endpoint that may not
  // be asked, no HTTP client.
  static kestrun_broadcaster_core::util::Result<Updater, std::string> create(Settings settings);

  // A newer release than the running one, or none.
  asio::awaitable<kestrun_broadcaster_core::util::Result<std::optional<UpdateHandle>, std::string>> check() const;
  // The package's bytes, verified.
  asio::awaitable<kestrun_broadcaster_core::util::Result<std::string, std::string>> download(
      const UpdateHandle& handle, ChunkSeen on_chunk, DownloadDone on_done) const;
  // Writes the package over the target (mode 0755, flushed); blocks.
  kestrun_broadcaster_core::util::Result<void, std::string> install(const UpdateHandle& handle,
                                                                    std::string_view package) const;
  // The program the restart starts.
  const std::filesystem::path& target() const { return target_; }

private:
  Updater(Settings settings, PublicKey key, webclient::WebClient manifests, webclient::WebClient packages,
          std::filesystem::path target);

  Settings settings_;
  PublicKey key_;
  webclient::WebClient manifests_;
  webclient::WebClient packages_;
  std::filesystem::path target_;
};

}  // namespace kestrun_broadcaster_app::updater
