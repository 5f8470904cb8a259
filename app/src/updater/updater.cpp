// The updater fetches its manifest and package only from its own addresses,
// caps the download, checks the signature before anything is written over the
// program, and writes the package beside it and renames it, so a failed update
// leaves the running program whole.

#include "updater/updater.hpp"

#include "json/codec.hpp"
#include "util/atomic_write.hpp"
#include "util/text.hpp"
#include "util/version.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <utility>

#ifndef KB_UPDATE_ENDPOINT
// The build can define this address and the key below. Both reach `Updater::create` through
// `build_settings` and are checked there, so an address that `allowed_url` refuses means no
// updater.
#define KB_UPDATE_ENDPOINT "https://updates.kestrun.audio/broadcaster/latest.json"
#endif
#ifndef KB_UPDATE_PUBKEY
#define KB_UPDATE_PUBKEY ""
#endif

namespace kestrun_broadcaster_app::updater {

namespace kb = kestrun_broadcaster_core;

namespace wire {

// The manifest as it stands in the JSON. Notes and date may be absent; the date stays plain text
// here and is parsed in `check`, where a bad one gets its own message.
struct ManifestWire {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
};

// The pointer only carries the type, to pick this overload; its value is never used.
inline constexpr auto json_record(const ManifestWire*) {
  using R = ManifestWire;
  return kb::json::record<R>("Manifest", kb::json::field("version", &R::version),
                             kb::json::field("notes", &R::notes), kb::json::field("pub_date", &R::pub_date),
                             kb::json::field("url", &R::url), kb::json::field("signature", &R::signature));
}

}  // namespace wire

namespace {

// Finds the file this process was started from, through Linux's /proc. An empty path means
// failure, which `create` turns into an error.
std::filesystem::path running_program() {
  char buf[PATH_MAX];
  // `readlink` writes no ending zero, so the path is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::filesystem::path(std::string(buf, static_cast<std::size_t>(n)));
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The lambda takes an unsigned char because `tolower` is undefined for the negative values that
  // a plain char may hold.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A date from the manifest, fit for a detail. A version goes through
// `util::shown_version` instead: its suffix may hold any text, and two
// versions may differ only far into it.
std::string shown(std::string_view date) { return kb::util::sanitize_line(kb::util::to_utf8_lossy(date), 40); }

// A manifest's URL or the reader's message about it, fit for a detail.
constexpr std::size_t kShownChars = 200;
// Far above any real download address; the URL goes into a request line.
constexpr std::size_t kMaxUrlBytes = 2048;

}  // namespace

// Everything behind the prefix must be one version: a space or tab, and so a second word, makes
// the comment unusable. The text is returned as written, not in parsed form, so that
// `check_signed_version` can compare it exactly.
std::optional<std::string> signed_version(std::string_view trusted_comment) {
  if (!trusted_comment.starts_with(kSignedVersionPrefix)) return std::nullopt;
  const std::string_view version = trusted_comment.substr(kSignedVersionPrefix.size());
  if (version.empty() || version.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
  if (!kb::util::parse_version(version)) return std::nullopt;
  return std::string(version);
}

// Ties the manifest's claim to what the key signed. With 1.3.2 running, an offer of 1.4.0 passes
// only if the signed comment also says 1.4.0; an older signed package offered as 1.4.0 fails the
// first comparison, and one signed and offered as 1.3.2 fails the second.
kb::util::Result<void, std::string> check_signed_version(std::string_view trusted_comment, std::string_view offered,
                                                         std::string_view running) {
  const auto version = signed_version(trusted_comment);
  if (!version) return kb::util::err(std::string("the signature names no release version"));
  if (*version != offered) {
    return kb::util::err("the signed version " + kb::util::shown_version(*version) + " differs from the offered " +
                         kb::util::shown_version(offered));
  }
  // `signed_version` has already parsed this same text, so the result can be used below without a
  // test. The running version has had no such check, and one that cannot be parsed counts as a
  // refusal.
  const auto signed_triple = kb::util::parse_version(*version);
  const auto running_triple = kb::util::parse_version(running);
  if (!running_triple || !(*signed_triple > *running_triple)) {
    return kb::util::err("the signed version " + kb::util::shown_version(*version) +
                         " is not newer than the running " + kb::util::shown_version(running));
  }
  return {};
}

// Fields not set here keep the defaults of `Settings`; an empty target makes `create` use the
// running program.
Settings build_settings(std::string current_version) {
  Settings s;
  s.endpoint = KB_UPDATE_ENDPOINT;
  s.public_key = KB_UPDATE_PUBKEY;
  s.current_version = std::move(current_version);
  return s;
}

kb::util::Result<Manifest, std::string> parse_manifest(std::string_view text) {
  auto wire = kb::json::from_text<wire::ManifestWire>(text);
  // The reader's message may quote the server's text, so it is cleaned and cut to `kShownChars`
  // before it goes into an error.
  if (!wire) return kb::util::err("invalid manifest: " + kb::util::clean_peer_text(wire.error().message, kShownChars));
  auto& w = wire.value();
  return Manifest{std::move(w.version), std::move(w.notes), std::move(w.pub_date), std::move(w.url),
                  std::move(w.signature)};
}

// Used for both the endpoint and the package's address. Any https host is allowed, while plain
// http is accepted only for this machine itself.
bool allowed_url(std::string_view url) {
  if (url.size() > kMaxUrlBytes || !kb::util::is_header_safe(url) || url.find_first_of(" \t") != std::string_view::npos) {
    return false;
  }
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string scheme = lower(url.substr(0, sep));
  if (scheme == "https") return sep + 3 < url.size();
  if (scheme != "http") return false;
  std::string_view rest = url.substr(sep + 3);
  // Only the part before the path, query or fragment names the host, so "localhost" in a path does
  // not count.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string host;
  if (!rest.empty() && rest.front() == '[') {
    // An IPv6 address holds colons itself, so it is cut at its bracket, not at the port's colon:
    // "[::1]:8080" gives "[::1]". Without a closing bracket, `npos` + 1 wraps to 0 and the host is
    // empty, which is refused below.
    host = std::string(rest.substr(0, rest.find(']') + 1));
  } else {
    host = std::string(rest.substr(0, rest.find(':')));
  }
  host = lower(host);
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 written as four numbers.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

Updater::Updater(Settings settings, PublicKey key, webclient::WebClient manifests, webclient::WebClient packages,
                 std::filesystem::path target)
    : settings_(std::move(settings)),
      key_(key),
      manifests_(std::move(manifests)),
      packages_(std::move(packages)),
      target_(std::move(target)) {}

// Everything that can be wrong with the settings fails here, before any request is made: the key,
// the endpoint, the target and then the two clients.
kb::util::Result<Updater, std::string> Updater::create(Settings settings) {
  KB_TRY(auto key, parse_public_key(settings.public_key));
  if (!allowed_url(settings.endpoint)) return kb::util::err("the update endpoint may not be used: " + settings.endpoint);
  std::filesystem::path target = settings.target.empty() ? running_program() : settings.target;
  if (target.empty()) return kb::util::err(std::string("the running program cannot be found"));
  webclient::Options manifests;
  manifests.thread_name = "update-http";
  manifests.user_agent = "KestrunBroadcaster/" + settings.current_version + " (linux)";
  manifests.total = settings.manifest_limit;
  // The copy takes over the user agent, so it must come after that is set and before `manifests`
  // is moved into its client. Packages get their own time limit and a size cap.
  webclient::Options packages = manifests;
  packages.thread_name = "update-download";
  packages.total = settings.download_limit;
  packages.max_body = settings.max_package;
  KB_TRY(auto manifest_client, webclient::WebClient::create(std::move(manifests)));
  KB_TRY(auto package_client, webclient::WebClient::create(std::move(packages)));
  // The settings are moved last because the options above are still read from them.
  return Updater(std::move(settings), key, std::move(manifest_client), std::move(package_client), std::move(target));
}

// There are three outcomes: an error, an empty optional when nothing newer is offered, or a handle
// for `download`. The request may succeed with an HTTP error status, so that is tested separately.
asio::awaitable<kb::util::Result<std::optional<UpdateHandle>, std::string>> Updater::check() const {
  auto reply = co_await manifests_.get(settings_.endpoint);
  if (!reply) co_return kb::util::err(std::move(reply).error());
  if (!reply.value().success()) co_return kb::util::err(reply.value().status_error());
  auto manifest = parse_manifest(reply.value().body);
  if (!manifest) co_return kb::util::err(std::move(manifest).error());
  auto& m = manifest.value();
  const auto offered = kb::util::parse_version(m.version);
  if (!offered) {
    co_return kb::util::err("invalid manifest: the version " + kb::util::shown_version(m.version) + " is not a version");
  }
  const auto running = kb::util::parse_version(settings_.current_version);
  if (!running) co_return kb::util::err("the running version " + settings_.current_version + " is not a version");
  // An equal or older offer ends here as a plain "no update", before its date, address and
  // signature are looked at, so faults in those are not reported.
  if (!(*offered > *running)) co_return std::optional<UpdateHandle>();
  UpdateHandle h;
  h.version = m.version;
  h.current_version = settings_.current_version;
  h.notes = m.notes;
  // A missing date is fine and leaves the handle's date empty; one that is present but cannot be
  // read refuses the whole manifest.
  if (m.pub_date) {
    h.date = kb::util::parse_rfc3339(*m.pub_date);
    if (!h.date) co_return kb::util::err("invalid manifest: the date " + shown(*m.pub_date) + " is not an RFC 3339 time");
  }
  if (!allowed_url(m.url)) {
    co_return kb::util::err("invalid manifest: the package URL may not be used: " +
                            kb::util::clean_peer_text(m.url, kShownChars));
  }
  // A signature that shows the key's trusted comment is held to its version
  // now, so that no older release is ever offered; any other is refused with
  // the package after the download.
  if (auto comment = trusted_comment(m.signature, key_)) {
    if (auto fits = check_signed_version(comment.value(), m.version, settings_.current_version); !fits) {
      co_return kb::util::err(std::move(fits).error());
    }
  }
  h.url = m.url;
  h.signature = m.signature;
  co_return std::optional<UpdateHandle>(std::move(h));
}

// Gives the package's bytes only after the key's signature and the signed version have both
// passed; any failure drops the body.
asio::awaitable<kb::util::Result<std::string, std::string>> Updater::download(const UpdateHandle& handle,
                                                                               ChunkSeen on_chunk,
                                                                               DownloadDone on_done) const {
  auto reply = co_await packages_.get(handle.url);
  if (!reply) {
    if (reply.error() == webclient::kUndecodableBody) {
      co_return kb::util::err("the package is larger than " + std::to_string(settings_.max_package) + " bytes");
    }
    co_return kb::util::err(std::move(reply).error());
  }
  if (!reply.value().success()) co_return kb::util::err(reply.value().status_error());
  std::string body = std::move(reply.value().body);
  // The body arrives as a whole, so progress is reported once, with the same number as the chunk
  // and as the total. Both callbacks are optional.
  if (on_chunk) on_chunk(body.size(), static_cast<std::uint64_t>(body.size()));
  // Marks the end of the transfer, not acceptance: the package can still be refused by the checks
  // that follow.
  if (on_done) on_done();
  auto verified = verify(body, handle.signature, key_);
  if (!verified) co_return kb::util::err(std::move(verified).error());
  // Repeated here because `check` lets a signature through when its trusted comment cannot be
  // confirmed. This time the comment comes from `verify`, together with the package it belongs to.
  if (auto fits = check_signed_version(verified.value(), handle.version, handle.current_version); !fits) {
    co_return kb::util::err(std::move(fits).error());
  }
  co_return body;
}

// Checks nothing itself, so the caller must pass the bytes that `download` returned, unchanged.
kb::util::Result<void, std::string> Updater::install(const UpdateHandle&, std::string_view package) const {
  // The mode 0755 makes the new file executable; without it the program could not be started
  // again.
  auto written = kb::util::atomic_write(target_, package, true, 0755);
  if (!written) return kb::util::err("cannot write " + target_.string() + ": " + written.error().message());
  return {};
}

}  // namespace kestrun_broadcaster_app::updater
