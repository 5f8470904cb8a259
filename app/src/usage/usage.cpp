// Usage statistics are sent only after the user agreed, and only a few
// events; an output's server is reported by its public name or as "private",
// never by an address on the user's own network.

#include "usage/usage.hpp"
#include "usage/usage_testing.hpp"

#include "app/errors.hpp"
#include "shell/shell.hpp"

#include "json/write.hpp"
#include "log/log.hpp"
#include "util/atomic_write.hpp"
#include "util/file_reader.hpp"
#include "util/text.hpp"

#include <arpa/inet.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>

#ifndef KB_APP_VERSION
#error "KB_APP_VERSION: the application's version, set by the build"
#endif

namespace kestrun_broadcaster_app::usage {

namespace kb = kestrun_broadcaster_core;
namespace api = kb::api;
using kb::json::Value;

namespace {

// Turns snapshots of the application's state into JSON events and posts them without waiting for
// the outcome. Usage::load reads the stored answer and the environment and builds the HTTP client;
// from then on observe and daily take a snapshot, stop unless there is a client and a yes, and
// hand a name, a mode label and a data map to send, which spawns the post. The answer, guarded by
// stored_mutex_, changes through record; the endpoints already reported sit in reported_ under a
// mutex of their own. A profile's host passes through anonymise_host before it enters an event.
const kb::log::Target LOG{"kestrun_broadcaster_app::usage"};

constexpr std::string_view kVersion = KB_APP_VERSION;
constexpr std::string_view kHostname = KB_USAGE_HOSTNAME;
constexpr std::string_view kWebsite = KB_USAGE_WEBSITE;
constexpr std::string_view kServiceDomains = KB_SERVICE_DOMAINS;  // comma-separated
constexpr std::chrono::seconds kPostLimit{10};
constexpr std::size_t kMaxHostChars = 253;
constexpr std::size_t kMaxMountChars = 120;

// Returned by reference so that the testing scope can swap the text in place. Usage::load copies
// it, so a later swap does not reach a Usage that is already loaded.
std::string& service_url_setting() {
  static std::string url = KB_USAGE_SERVICE_URL;
  return url;
}

std::string user_agent() {
  return fmt::format(
      "Mozilla/5.0 ({}) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/150.0.0.0 Safari/537.36 KestrunBroadcaster/{}",
      "X11; Linux x86_64", kVersion);
}

std::string consent_text(std::optional<bool> c) {
  if (!c) return "None";
  return *c ? "Some(true)" : "Some(false)";
}

std::uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 counts as 0; cast to unsigned, the negative count would become a huge
  // time.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Matches a listed domain itself or a name below it. The dot put before the domain keeps
// look-alikes out: with "example.org" in the list, "a.example.org" matches and "notexample.org"
// does not. Empty entries, as from a doubled comma, are skipped.
bool is_service_domain(std::string_view host) {
  std::string_view rest = kServiceDomains;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view domain = rest.substr(0, comma);
    if (!domain.empty() && (host == domain || host.ends_with("." + std::string(domain)))) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

// Cuts at the first '?' or '#' so that a query, which may carry a password, stays out of the
// event: " /live?pass=x" becomes "/live".
std::string clean_mount(std::string_view mount) {
  mount = kb::util::trim_ascii(mount);
  mount = mount.substr(0, mount.find_first_of("?#"));
  return std::string(kb::util::first_chars(mount, kMaxMountChars));
}

// The pointer leads into `snapshot` and is good only as long as that lives. Null when the output
// names no profile or one that is no longer in the list.
const api::ServerProfile* profile_of(const api::Snapshot& snapshot, const api::SinkStatus& sink) {
  if (!sink.profile_id || snapshot.profiles.empty()) return nullptr;
  for (const auto& p : snapshot.profiles) {
    if (p.id == *sink.profile_id) return &p;
  }
  return nullptr;
}

// The data of an output started from a profile and its endpoint key.
std::pair<Data, std::string> profile_output(const api::ServerProfile& profile) {
  const std::string host = anonymise_host(profile.host);
  const char* scheme = profile.tls ? "https" : "http";
  Data data;
  // Judged on the anonymised host, so the comparison sees lower case without port or trailing dot.
  data["target"] = Value::string(is_service_domain(host) ? "kestrun" : "other");
  data["host"] = Value::string(host);
  data["port"] = Value::unsigned_integer(profile.port);
  data["tls"] = Value::boolean(profile.tls);
  data["format"] = Value::string(profile.format);
  data["bitrate"] = Value::unsigned_integer(profile.bitrate);
  std::string endpoint;
  switch (profile.kind) {
    case api::ServerKind::Icecast: {
      const std::string mount = clean_mount(profile.mount);
      data["kind"] = Value::string("icecast");
      data["mount"] = Value::string(mount);
      endpoint = fmt::format("icecast {}://{}:{}{}", scheme, host, profile.port, mount);
      break;
    }
    case api::ServerKind::Shoutcast1:
      data["kind"] = Value::string("shoutcast1");
      endpoint = fmt::format("shoutcast1 {}://{}:{}", scheme, host, profile.port);
      break;
    case api::ServerKind::Shoutcast2: {
      // A profile without a stream id counts as stream 1, so leaving it out and writing 1 give the
      // same endpoint.
      const std::uint32_t sid = profile.stream_id.value_or(1);
      data["kind"] = Value::string("shoutcast2");
      data["sid"] = Value::unsigned_integer(sid);
      endpoint = fmt::format("shoutcast2 {}://{}:{} sid {}", scheme, host, profile.port, sid);
      break;
    }
  }
  data["endpoint"] = Value::string(endpoint);
  // The "s:" keeps these keys apart from the "e:" keys that observe builds in kestrun mode, as
  // both go into one set. The bitrate and format are not part of the key: changing them does not
  // make a new endpoint.
  return {std::move(data), "s:" + endpoint};
}

void write_data(kb::json::TextWriter& w, const Data& data) {
  w.begin_object();
  for (const auto& [k, v] : data) {
    w.key(k);
    w.value(v);
  }
  w.end_object();
}

}  // namespace

ScopedServiceUrlForTesting::ScopedServiceUrlForTesting(std::string url) : previous_(std::move(url)) {
  // previous_ arrives holding the new URL; the swap puts that into force and leaves the old one
  // here for the destructor to swap back. Nested scopes must end in reverse order, or a wrong URL
  // is restored.
  std::swap(previous_, service_url_setting());
}
ScopedServiceUrlForTesting::~ScopedServiceUrlForTesting() { std::swap(previous_, service_url_setting()); }

// One value of a wrong type refuses the whole text, so a caller never gets half an answer. A null
// or missing value is accepted and leaves its field empty, which means not yet answered.
kb::util::Result<Stored, std::string> read_stored(std::string_view text) {
  auto doc = kb::json::parse(text);
  if (!doc) return kb::util::err(doc.error().message);
  const Value& root = doc.value().root();
  Stored stored;
  const auto take_consent = [&](const Value& v) {
    if (v.is_null()) return true;
    if (!v.is_bool()) return false;
    stored.consent = v.as_bool();
    return true;
  };
  const auto take_time = [&](const Value& v) {
    if (v.is_null()) return true;
    // Whole numbers from 0 up only: a negative or fractional time is refused.
    if (v.type() != Value::Type::UInt) return false;
    stored.decided_at = v.as_uint();
    return true;
  };
  // The array form goes by position, consent first: [true, 1700000000] reads like the object with
  // both keys.
  if (root.is_array()) {
    if (root.items().size() != 2) return kb::util::err(std::string("an array of two values expected"));
    if (!take_consent(root.items()[0]) || !take_time(root.items()[1])) {
      return kb::util::err(std::string("a value of another type"));
    }
    return stored;
  }
  if (!root.is_object()) return kb::util::err(std::string("an object expected"));
  std::set<std::string_view> seen;
  for (const auto& m : root.members()) {
    // Checked for keys that are otherwise ignored too. The set's views point into the parsed
    // document, which outlives the loop.
    if (!seen.insert(m.key).second) return kb::util::err("a repeated key: " + m.key);
    if (m.key == "consent" && !take_consent(m.value)) return kb::util::err(std::string("consent is not a boolean"));
    if (m.key == "decidedAt" && !take_time(m.value)) return kb::util::err(std::string("decidedAt is not a time"));
  }
  return stored;
}

std::string stored_text(bool consent, std::uint64_t decided_at) {
  // Doubled braces are fmt's escape for a single one. read_stored must be able to read back
  // whatever is written here.
  return fmt::format("{{\n  \"consent\": {},\n  \"decidedAt\": {}\n}}", consent ? "true" : "false", decided_at);
}

bool disables_statistics(std::string_view value) {
  value = kb::util::trim_ascii(value);
  return value == "false" || value == "off" || value == "0";
}

std::string mode_label(const api::Snapshot& snapshot) {
  // A mode that was chosen wins over the login; without one, being logged in counts as kestrun.
  // "unset" makes observe and daily send nothing.
  if (snapshot.mode) return *snapshot.mode == api::Mode::Kestrun ? "kestrun" : "standalone";
  return snapshot.logged_in ? "kestrun" : "unset";
}

Data base_fields(const api::Snapshot& snapshot) {
  const std::string label = mode_label(snapshot);
  Data data;
  data["arch"] = Value::string("x86_64");
  data["mode"] = Value::string(label);
  data["os"] = Value::string("linux");
  // The station's codename goes along in kestrun mode only; in standalone mode it is left out even
  // if the snapshot has one.
  if (label == "kestrun" && snapshot.radio) data["radio"] = Value::string(snapshot.radio->codename);
  data["version"] = Value::string(std::string(kVersion));
  return data;
}

// The keys are written by hand in byte order, "payload" before "type" and "data" through "website"
// inside it; a new key has to go in at its sorted place. The label doubles as the page path, as in
// "/standalone".
std::string event_body(std::string_view name, std::string_view label, const Data& data) {
  kb::json::TextWriter w;
  w.begin_object();
  w.key("payload");
  w.begin_object();
  w.key("data");
  write_data(w, data);
  w.key("hostname");
  w.string(kHostname);
  w.key("language");
  w.string("");
  w.key("name");
  w.string(name);
  w.key("referrer");
  w.string("");
  w.key("screen");
  w.string("");
  w.key("title");
  w.string("Kestrun Broadcaster");
  w.key("url");
  w.string("/" + std::string(label));
  w.key("website");
  w.string(kWebsite);
  w.end_object();
  w.key("type");
  w.string("event");
  w.end_object();
  return w.take();
}

bool is_private_ip(std::string_view address) {
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string text(address);
  std::array<unsigned char, 16> b{};
  if (inet_pton(AF_INET, text.c_str(), b.data()) == 1) {
    const unsigned a0 = b[0], a1 = b[1];
    if (a0 == 10 || a0 == 127) return true;
    if (a0 == 172 && (a1 & 0xF0) == 16) return true;
    if (a0 == 192 && a1 == 168) return true;
    if (a0 == 169 && a1 == 254) return true;
    if (a0 == 100 && (a1 & 0xC0) == 64) return true;
    const bool zeros = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
    const bool ones = b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
    return zeros || ones;
  }
  if (inet_pton(AF_INET6, text.c_str(), b.data()) != 1) return false;
  const bool first_ten_zero = std::all_of(b.begin(), b.begin() + 10, [](unsigned char c) { return c == 0; });
  if (first_ten_zero && b[10] == 0xFF && b[11] == 0xFF) {
    char v4[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, b.data() + 12, v4, sizeof v4);
    return is_private_ip(v4);
  }
  const bool all_zero_but_last = std::all_of(b.begin(), b.begin() + 15, [](unsigned char c) { return c == 0; });
  if (all_zero_but_last && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;           // fe80::/10
  return (b[0] & 0xFE) == 0xFC;                                      // fc00::/7
}

std::string anonymise_host(std::string_view host) {
  std::string_view s = kb::util::trim_ascii(host);
  if (auto p = s.find("://"); p != std::string_view::npos) s.remove_prefix(p + 3);
  // The login goes before the cut at '/', and up to the last '@': a password holding a '/' or '@'
  // would otherwise leave part of itself in the host.
  if (auto p = s.rfind('@'); p != std::string_view::npos) s.remove_prefix(p + 1);
  s = s.substr(0, s.find_first_of("#/?"));
  std::string h(s);
  std::transform(h.begin(), h.end(), h.begin(), [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
  // Brackets mark an IPv6 address with an optional port: "[::1]:8000" gives "::1". Without a
  // closing bracket the rest is taken as it is.
  if (!h.empty() && h.front() == '[') {
    const auto close = h.find(']', 1);
    h = h.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  } else if (std::count(h.begin(), h.end(), ':') == 1) {
    // Exactly one colon means host and port. With more it is a bare IPv6 address, whose colons
    // must stay.
    h = h.substr(0, h.find(':'));
  }
  while (!h.empty() && h.back() == '.') h.pop_back();
  if (h.empty()) return "private";

  std::array<unsigned char, 16> b{};
  if (inet_pton(AF_INET, h.c_str(), b.data()) == 1) return is_private_ip(h) ? "private" : h;
  if (inet_pton(AF_INET6, h.c_str(), b.data()) == 1) {
    if (is_private_ip(h)) return "private";
    char text[INET6_ADDRSTRLEN];
    // Written back from the bytes, so different spellings of one address give one text and one
    // endpoint key.
    inet_ntop(AF_INET6, b.data(), text, sizeof text);
    return text;
  }
  // A name without a dot can only be resolved locally. This also catches a link-local address with
  // a zone, such as "fe80::1%eth0", which inet_pton does not read.
  if (h == "localhost" || h.ends_with(".localhost") || h.find('.') == std::string::npos) return "private";
  for (std::string_view tail : {".local", ".lan", ".home", ".internal", ".localdomain", ".home.arpa", ".ts.net"}) {
    if (h.ends_with(tail)) return "private";
  }
  return std::string(kb::util::first_chars(h, kMaxHostChars));
}

std::shared_ptr<Usage> Usage::load(const std::filesystem::path& data_dir, kb::runtime::Handle runtime) {
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<Usage> usage(new Usage());
  usage->path_ = data_dir / "usage.json";
  usage->runtime_ = std::move(runtime);
  usage->service_url_ = service_url_setting();
  kb::util::FileReadRules rules;
  rules.max_bytes = std::size_t{1} << 20;
  if (auto text = kb::util::read_file(usage->path_, rules)) {
    // A file that is missing, too large or refused by read_stored leaves the default, no answer,
    // and so nothing is sent until record stores a yes.
    if (auto stored = read_stored(text.value().bytes)) usage->stored_ = stored.value();
  }
  const char* env = std::getenv("KESTRUN_BROADCASTER_USAGE_STATS");
  // A value that is not UTF-8 is ignored and leaves statistics available. When they are turned off
  // here no client is built, so a stored yes has no effect.
  usage->available_ = !(env != nullptr && kb::util::is_valid_utf8(env) && disables_statistics(env));
  if (usage->available_) {
    webclient::Options options;
    options.thread_name = "usage-http";
    options.user_agent = user_agent();
    options.total = kPostLimit;
    // The reply's body is never looked at.
    options.max_body = 64 * 1024;
    options.cut_long_bodies = true;
    auto client = webclient::WebClient::create(std::move(options));
    if (client) {
      usage->client_ = std::move(client).value();
    } else {
      // available() stays true in this case, but without a client sending() is false.
      LOG.warn("usage stats: no http client: {}", client.error());
    }
  }
  LOG.info("usage stats: available={} consent={}", usage->available_, consent_text(usage->stored_.consent));
  return usage;
}

std::optional<bool> Usage::consent() const {
  // record may replace the answer from another thread, so it is copied out under the lock.
  std::lock_guard guard(stored_mutex_);
  return stored_.consent;
}

// An empty optional does not equal true, so no answer counts as a no.
bool Usage::sending() const { return client_.has_value() && consent() == true; }

// Does not look at the consent: a caller has to test sending() first, as observe and daily do. The
// task owns copies of the client, URL and body and does not touch this object, so it may outlive
// it. A failed post is logged and not repeated.
void Usage::send(std::string name, std::string label, Data data) const {
  if (!client_) return;
  // Built before the lambda below moves `name` away.
  std::string body = event_body(name, label, data);
  (void)runtime_.spawn([client = *client_, url = service_url_, body = std::move(body),
                        name = std::move(name)]() -> asio::awaitable<void> {
    auto outcome = co_await client.post_json(url, body);
    if (!outcome) {
      LOG.info("usage stats: {} not sent: {}", name, outcome.error());
    } else if (!outcome.value().success()) {
      LOG.info("usage stats: {} answered {}", name, webclient::status_text(outcome.value().status));
    } else {
      LOG.debug("usage stats: {} sent", name);
    }
  });
}

// Meant to be called again with each new snapshot: app_start goes out once per Usage,
// stream_connected once per endpoint key, so a reconnect adds nothing.
void Usage::observe(const api::Snapshot& snapshot) {
  if (!sending()) return;
  const std::string label = mode_label(snapshot);
  if (label == "unset") return;
  // exchange lets just one of several callers see false. It is reached only after consent and a
  // known mode, so a snapshot seen too early does not use up the event.
  if (!app_start_sent_.exchange(true)) send("app_start", label, base_fields(snapshot));
  for (const auto& sink : snapshot.sinks) {
    if (sink.state != api::SinkState::Connected) continue;
    const api::ServerProfile* profile = profile_of(snapshot, sink);
    Data extra;
    std::string key;
    if (label == "standalone") {
      // In standalone mode the endpoint comes from the profile; an output without one has nothing
      // to report.
      if (profile == nullptr) continue;
      std::tie(extra, key) = profile_output(*profile);
    } else {
      extra["bitrate"] = Value::unsigned_integer(sink.bitrate);
      key = fmt::format("e:{}:{}", sink.stream_id, sink.mount);
    }
    {
      std::lock_guard guard(reported_mutex_);
      // Inserting and testing are one step under the lock, so two threads cannot both report a
      // key. It is stored before the post, and a failed post does not take it out again.
      if (!reported_.insert(key).second) continue;
    }
    Data data = base_fields(snapshot);
    // merge keeps the left side's value for a key both have; the base fields and the output's
    // fields share none.
    data.merge(extra);
    send("stream_connected", label, std::move(data));
  }
}

// Keeps no record of earlier calls: each call that passes the checks sends an event, so the caller
// sets the pace.
void Usage::daily(const api::Snapshot& snapshot) const {
  if (!sending()) return;
  const std::string label = mode_label(snapshot);
  if (label == "unset") return;
  Data data = base_fields(snapshot);
  data["on_air"] = Value::boolean(snapshot.role == api::Role::OnAir);
  data["sending"] = Value::boolean(snapshot.sending);
  send("daily_active", label, std::move(data));
}

// The file is written before the answer in memory changes. If the directory or the write fails,
// the earlier answer stays in force and the caller gets the error, so memory never claims what the
// disk lacks.
kb::util::Result<void, std::string> Usage::record(bool consent) {
  const std::uint64_t now = now_seconds();
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  if (ec) return kb::util::err(ec.message());
  // Exclusive and never through a link; nothing left behind on failure.
  auto written = kb::util::atomic_write(path_, stored_text(consent, now), false);
  if (!written) return kb::util::err(written.error().message());
  {
    std::lock_guard guard(stored_mutex_);
    stored_ = Stored{consent, now};
  }
  LOG.info("usage stats: consent set to {}", consent);
  return {};
}

void spawn_daily(AppHandle& app, std::chrono::milliseconds period) {
  // The task holds a bare pointer, so the application handle has to outlive it.
  AppHandle* handle = &app;
  (void)app.runtime().spawn([handle, period]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      // The wait comes first: a run shorter than `period` sends no daily event.
      timer.expires_after(period);
      co_await timer.async_wait(asio::use_awaitable);
      // Looked up afresh in each round, since either may not be set up yet; such a round is
      // skipped and the next tried a full period later.
      auto usage = handle->state<Usage>();
      auto shell = handle->state<shell::Shell>();
      if (!usage || !shell) continue;
      auto core = shell->broadcaster();
      if (!core) continue;  // still starting, or failed
      api::Snapshot snapshot = *core.value()->snapshots().borrow();
      usage->daily(snapshot);
    }
  });
}

JsonResult set_usage_stats(AppHandle& app, bool consent) {
  auto usage = app.state<Usage>();
  if (!usage) return kb::util::err(shell_error_json("usage_stats_failed", "usage statistics are not set up"));
  auto recorded = usage->record(consent);
  if (!recorded) return kb::util::err(shell_error_json("usage_stats_failed", recorded.error()));
  if (consent) {
    if (auto shell = app.state<shell::Shell>()) {
      if (auto core = shell->broadcaster()) {
        api::Snapshot snapshot = *core.value()->snapshots().borrow();
        // Reports the start and the outputs already connected at once: the calls to observe before
        // the yes returned early and left them unmarked. If the shell or core is not there the
        // command still succeeds, as the answer is stored.
        usage->observe(snapshot);
      }
    }
  }
  return std::string("null");
}

JsonResult usage_stats_status(AppHandle& app) {
  auto usage = app.state<Usage>();
  if (!usage) return std::string(R"({"available":false,"consent":null})");
  // Read once, so both tests below see the same answer even if record runs meanwhile.
  const auto consent = usage->consent();
  return fmt::format(R"({{"available":{},"consent":{}}})", usage->available(),
                     consent ? (*consent ? "true" : "false") : "null");
}

}  // namespace kestrun_broadcaster_app::usage
