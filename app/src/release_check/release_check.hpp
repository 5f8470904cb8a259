#pragma once
// The release check: fetches the release site's small manifest, compares its
// version with the running one, keeps the newest finding for windows that
// open later and announces it with "release-available". It downloads and
// installs nothing; the download page opens in the desktop's browser, and
// only pages of the release site do.

#include "app/handle.hpp"
#include "webclient/web_client.hpp"

#include "util/result.hpp"
#include "util/version.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kestrun_broadcaster_app::release_check {

// The running version, the release site's base URL ("https://{host}/") and
// the manifest's place on it: fixed when the program is built.
std::string_view running_version();
std::string_view site_host();
std::string_view base_url();
std::string_view builtin_manifest_url();

// The manifest: `version` as written, `url` language → download page.
struct Latest {
  std::string version;
  std::map<std::string, std::string> url;
};

// What the window receives.
struct ReleaseNotice {
  std::string version;          // the manifest's text, untouched
  std::string current_version;  // the running version
  std::map<std::string, std::string> url;  // release-site pages only
  bool operator==(const ReleaseNotice&) const = default;
};

// {"version":…,"currentVersion":…,"url":{…}} with the map's keys in byte order;
// the version as `util::shown_version` gives it, since its suffix is unread.
std::string to_json(const ReleaseNotice& notice);

// The last notice found, for the life of the process. Only a check writes it,
// replacing the whole value; nothing clears it.
class ReleaseState {
public:
  std::optional<ReleaseNotice> held() const;
  bool holds(const ReleaseNotice& notice) const;
  void replace(ReleaseNotice notice);

private:
  mutable std::mutex mutex_;
  std::optional<ReleaseNotice> notice_;
};

// The version rule of manifests: blanks trimmed, leading lower-case "v"s
// dropped, a "-" or "+" suffix ignored, missing minor and patch 0.
std::optional<kestrun_broadcaster_core::util::Version> parse(std::string_view text);

// A manifest body; the refusal names what is wrong.
kestrun_broadcaster_core::util::Result<Latest, std::string> read_manifest(std::string_view body);

// A notice when `latest` is newer than `current`.
std::optional<ReleaseNotice> notice_for(const Latest& latest, std::string_view current);

// The manifest URL from KESTRUN_BROADCASTER_RELEASE_URL, or nothing when the
// check is off.
std::optional<std::string> source_url();

// A client with the check's user agent and its 15 s limit per request.
kestrun_broadcaster_core::util::Result<webclient::WebClient, std::string> client();

// One check: stores, logs and announces as it goes.
asio::awaitable<kestrun_broadcaster_core::util::Result<std::optional<ReleaseNotice>, std::string>> run_check(
    AppHandle& app, webclient::WebClient client, std::string url);

struct Waits {
  std::chrono::milliseconds first{std::chrono::seconds(60)};
  std::chrono::milliseconds interval{std::chrono::seconds(21'600)};
};

// Starts the periodic check on the application's run time, unless the check
// is off or no client can be made (each logged).
void spawn(AppHandle& app, Waits waits = {});

// The commands' bodies.
asio::awaitable<JsonResult> check_release(AppHandle& app);
JsonResult get_release_notice(AppHandle& app);
JsonResult open_release_page(AppHandle& app, const std::string& url);

}  // namespace kestrun_broadcaster_app::release_check
