// The release check reads a small manifest from the release site and only
// tells the page: it downloads nothing, and it opens only the release site's
// pages, so a manifest cannot send the user anywhere else.

#include "release_check/release_check.hpp"

#include "app/errors.hpp"

#include "json/value.hpp"
#include "json/write.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "util/text.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdlib>
#include <set>

#ifndef KB_APP_VERSION
#error "KB_APP_VERSION: the application's version, set by the build"
#endif
#ifndef KB_RELEASE_SITE_HOST
#error "KB_RELEASE_SITE_HOST: the release site's host name, set by the build"
#endif

namespace kestrun_broadcaster_app::release_check {

namespace kb = kestrun_broadcaster_core;

namespace {

// Two callers, the timed loop in spawn and the page's check_release command, share one path:
// source_url picks the address, client makes the HTTP client, and run_check fetches, reads the
// manifest and compares versions. What run_check finds goes into ReleaseState and out as an event.
// get_release_notice answers from that state without a request. ReleaseState has to be registered
// with the handle before a check runs, or a finding is announced but not kept. Manifest pages and
// the addresses the page asks to open pass the same prefix test.
const kb::log::Target LOG{"kestrun_broadcaster_app::release_check"};

constexpr std::string_view kVersion = KB_APP_VERSION;
constexpr std::string_view kHost = KB_RELEASE_SITE_HOST;
constexpr std::string_view kOs = "linux";
constexpr std::chrono::seconds kRequestLimit{15};

const std::string& base_text() {
  // The closing slash matters to the prefix test below: without it, a longer host name that merely
  // begins with the site's name would match.
  static const std::string base = "https://" + std::string(kHost) + "/";
  return base;
}

bool on_release_site(std::string_view url) { return url.substr(0, base_text().size()) == base_text(); }

bool has_repeated_key(const kb::json::Value& object) {
  std::set<std::string_view> seen;
  for (const auto& m : object.members()) {
    // insert reports false in its second value when the key is already in the set. The set holds
    // views, so it relies on the object's keys staying in place during the loop.
    if (!seen.insert(m.key).second) return true;
  }
  return false;
}

}  // namespace

std::string_view running_version() { return kVersion; }
std::string_view site_host() { return kHost; }
std::string_view base_url() { return base_text(); }
std::string_view builtin_manifest_url() {
  static const std::string url = base_text() + "latest.json";
  return url;
}

std::string to_json(const ReleaseNotice& notice) {
  kb::json::TextWriter w;
  w.begin_object();
  w.key("version");
  w.string(kb::util::shown_version(notice.version));
  w.key("currentVersion");
  w.string(notice.current_version);
  w.key("url");
  w.begin_object();
  for (const auto& [lang, page] : notice.url) {  // std::map: byte order
    w.key(lang);
    w.string(page);
  }
  w.end_object();
  w.end_object();
  return w.take();
}

std::optional<ReleaseNotice> ReleaseState::held() const {
  // The copy is made under the lock, so the caller can go on using it after another check replaces
  // the notice.
  std::lock_guard guard(mutex_);
  return notice_;
}

bool ReleaseState::holds(const ReleaseNotice& notice) const {
  std::lock_guard guard(mutex_);
  // Equality covers all three fields, so the same version with a changed download page counts as a
  // different notice.
  return notice_ && *notice_ == notice;
}

// Taking the notice by value means the caller's copy is made before the lock, and only a move
// happens under it.
void ReleaseState::replace(ReleaseNotice notice) {
  std::lock_guard guard(mutex_);
  notice_ = std::move(notice);
}

std::optional<kb::util::Version> parse(std::string_view text) { return kb::util::parse_version(text); }

// The version is only required to be text here; whether it can be read as a version is decided in
// notice_for. Other keys are ignored, and a manifest without "url" is accepted with an empty map,
// while a "url" of null is refused because it is not an object.
kb::util::Result<Latest, std::string> read_manifest(std::string_view body) {
  auto doc = kb::json::parse(body);
  if (!doc) return kb::util::err("not JSON: " + doc.error().message);
  const auto& root = doc.value().root();
  if (!root.is_object()) return kb::util::err(std::string("not an object"));
  // Repeats are refused before any lookup, so each name that is read below has exactly one value.
  if (has_repeated_key(root)) return kb::util::err(std::string("a repeated key"));
  Latest latest;
  const auto* version = root.find("version");
  if (version == nullptr) return kb::util::err(std::string("no version"));
  if (!version->is_string()) return kb::util::err(std::string("version is not text"));
  latest.version = version->as_string();
  if (const auto* url = root.find("url")) {
    if (!url->is_object()) return kb::util::err(std::string("url is not a map"));
    if (has_repeated_key(*url)) return kb::util::err(std::string("a repeated key in url"));
    for (const auto& m : url->members()) {
      if (!m.value.is_string()) return kb::util::err(std::string("a url that is not text"));
      latest.url.emplace(m.key, m.value.as_string());
    }
  }
  return latest;
}

std::optional<ReleaseNotice> notice_for(const Latest& latest, std::string_view current) {
  const auto theirs = parse(latest.version);
  const auto ours = parse(current);
  // An unreadable version on either side ends like an equal or older one: no notice and no error.
  // With 1.4.0 running, "1.5" is read as 1.5.0 and gives a notice, while "1.4.0-rc1" loses its
  // suffix, compares equal and gives none.
  if (!theirs || !ours || !(*theirs > *ours)) return std::nullopt;
  ReleaseNotice notice;
  notice.version = latest.version;
  notice.current_version = std::string(current);
  for (const auto& [lang, page] : latest.url) {
    // Pages elsewhere are dropped one by one; the notice still goes out, even if its map ends up
    // empty.
    if (on_release_site(page)) notice.url.emplace(lang, page);
  }
  return notice;
}

std::optional<std::string> source_url() {
  const char* raw = std::getenv("KESTRUN_BROADCASTER_RELEASE_URL");
  // Unset, not UTF-8 and blank all lead to the built-in address. Only "off" in lower case turns
  // the check off, and blanks around it do not matter, since trimming comes first.
  if (raw == nullptr || !kb::util::is_valid_utf8(raw)) return std::string(builtin_manifest_url());
  const std::string_view trimmed = kb::util::trim_ascii(raw);
  if (trimmed == "off") return std::nullopt;
  if (trimmed.empty()) return std::string(builtin_manifest_url());
  return std::string(trimmed);
}

kb::util::Result<webclient::WebClient, std::string> client() {
  webclient::Options options;
  options.thread_name = "release-http";
  options.user_agent = fmt::format("KestrunBroadcaster/{} ({})", kVersion, kOs);
  options.total = kRequestLimit;
  return webclient::WebClient::create(std::move(options));
}

// The client and the address are taken by value so that they live in the coroutine's frame across
// its waits; the handle is a reference and must outlive the check.
asio::awaitable<kb::util::Result<std::optional<ReleaseNotice>, std::string>> run_check(AppHandle& app,
                                                                                         webclient::WebClient http,
                                                                                         std::string url) {
  // This inner coroutine uses the captured client and address after it suspends, so the lambda and
  // the outer frame must outlive it; awaiting it right below ensures that. It brings every fetch
  // failure to one exit, where it is logged once.
  auto fetched = [&]() -> asio::awaitable<kb::util::Result<Latest, std::string>> {
    auto outcome = co_await http.get(url);
    if (!outcome) co_return kb::util::err(std::move(outcome).error());
    const auto& response = outcome.value();
    if (!response.success()) co_return kb::util::err(response.status_error());
    auto manifest = read_manifest(response.body);
    if (!manifest) co_return kb::util::err(std::string(webclient::kUndecodableBody));
    co_return std::move(manifest).value();
  };
  auto latest = co_await fetched();
  if (!latest) {
    LOG.info("release check failed: {}", latest.error());
    co_return kb::util::err(std::move(latest).error());
  }
  auto notice = notice_for(latest.value(), kVersion);
  if (!notice) {
    LOG.info("release check: {} is the latest", kVersion);
    co_return std::optional<ReleaseNotice>();
  }
  auto state = app.state<ReleaseState>();
  // A notice already held is neither logged nor sent again, so repeated checks that find the same
  // release announce it once. It is still returned, since check_release needs it for its answer.
  if (!state || !state->holds(*notice)) {
    LOG.info("release check: {} is available (running {})", kb::util::shown_version(notice->version), kVersion);
    if (state) state->replace(*notice);
    (void)app.emit("release-available", to_json(*notice));
  }
  co_return notice;
}

void spawn(AppHandle& app, Waits waits) {
  // The address is read once for the whole loop, so a later change of the environment variable
  // reaches check_release, which reads it on each call, but not this loop.
  auto url = source_url();
  if (!url) {
    LOG.info("release check: off");
    return;
  }
  auto http = client();
  if (!http) {
    LOG.warn("release check: no http client: {}", http.error());
    return;
  }
  // The task outlives this call, so it carries a pointer to the handle, which must stay valid as
  // long as the task runs.
  AppHandle* handle = &app;
  (void)app.runtime().spawn([handle, waits, url = std::move(*url),
                             http = std::move(http).value()]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(waits.first);
    co_await timer.async_wait(asio::use_awaitable);
    // A failed check does not end the loop: run_check has logged it, and the next round tries
    // again. The client and the address are passed as copies, so they remain for later rounds.
    for (;;) {
      (void)co_await run_check(*handle, http, url);
      // Counted from the end of the check, so checks drift by its length.
      timer.expires_after(waits.interval);
      co_await timer.async_wait(asio::use_awaitable);
    }
  });
}

asio::awaitable<JsonResult> check_release(AppHandle& app) {
  auto url = source_url();
  if (!url) co_return kb::util::err(shell_error_json("update_check_failed", "release check is off"));
  auto http = client();
  if (!http) co_return kb::util::err(shell_error_json("update_check_failed", http.error()));
  auto found = co_await run_check(app, std::move(http).value(), std::move(*url));
  if (!found) co_return kb::util::err(shell_error_json("update_check_failed", found.error()));
  // Success without a notice means that nothing newer was found, which the page receives as
  // "null"; a failed fetch has already left as an error above.
  if (!found.value()) co_return std::string("null");
  co_return to_json(*found.value());
}

JsonResult get_release_notice(AppHandle& app) {
  auto state = app.state<ReleaseState>();
  if (!state) return std::string("null");
  auto held = state->held();
  return held ? to_json(*held) : std::string("null");
}

JsonResult open_release_page(AppHandle& app, const std::string& url) {
  // The test comes before the desktop is asked, so a refused address never reaches the browser.
  if (!on_release_site(url)) {
    return kb::util::err(shell_error_json("invalid_input", "not a " + std::string(kHost) + " page"));
  }
  auto opened = app.desktop()->open_uri(url);
  if (!opened) return kb::util::err(shell_error_json("open_failed", opened.error()));
  return std::string("null");
}

}  // namespace kestrun_broadcaster_app::release_check
