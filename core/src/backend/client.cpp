#include "backend/client.hpp"

#include "backend/client_testing.hpp"

#include "json/codec.hpp"
#include "runtime/queue.hpp"
#include "util/thread.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace kestrun_broadcaster_core::backend {
namespace {

constexpr std::string_view kApiPath = "/api/v3/broadcaster/";
constexpr long kConnectTimeoutMs = 10'000;  // TCP and TLS
constexpr long kRequestTimeoutMs = 20'000;  // from connecting to the reply's last byte

struct Timeouts {
  long connect_ms = kConnectTimeoutMs;
  long request_ms = kRequestTimeoutMs;
};
std::optional<Timeouts> g_timeouts_for_testing;
constexpr long kIdleConnectionS = 50;
constexpr int kPollMs = 1000;  // how long the thread sleeps without a wake-up

// What came back for one request.
struct Outcome {
  std::string url;
  CURLcode code = CURLE_OK;
  long status = 0;  // 0: no reply head arrived
  std::string body;
  bool too_large = false;
};

// The HTTP library's short word for a failure: its text for the kind of
// error, which never holds the URL.
std::string net_text(CURLcode code) {
  const bool unbuildable = code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL;
  return std::string(unbuildable ? "error building request: " : "error sending request: ") + curl_easy_strerror(code);
}

ApiError net_err(const Outcome& o) { return ApiError::net(net_text(o.code)); }

// A status outside the success range; the body's code and detail when it is
// a whole, readable error record.
ApiError status_error(const Outcome& o) {
  const auto status = static_cast<std::uint16_t>(o.status);
  if (o.code != CURLE_OK || o.too_large) return ApiError::http_status(status);
  auto body = json::from_text<ErrorBody>(o.body);
  if (!body) return ApiError::http_status(status);
  return ApiError::http_status(status, std::move(body->code), std::move(body->detail));
}

bool success(const Outcome& o) { return o.status >= 200 && o.status <= 299; }

// The body of a success status as the record `T`.
template <typename T>
CallResult<T> decode(const Outcome& o) {
  if (o.too_large) return util::err(ApiError::bad_reply("error reading the reply body (over 1 MiB) for url (" + o.url + ")"));
  if (o.code != CURLE_OK) {
    return util::err(ApiError::bad_reply("error reading the reply body for url (" + o.url + "): " +
                                         curl_easy_strerror(o.code)));
  }
  auto record = json::from_text<T>(o.body);
  if (!record) return util::err(ApiError::bad_reply("error decoding the reply body for url (" + o.url + ")"));
  return std::move(record).value();
}

// `exec` and then `decode`: the common path of every call but config and logout.
template <typename T>
CallResult<T> call(const Outcome& o) {
  if (o.status == 0) return util::err(net_err(o));
  if (!success(o)) return util::err(status_error(o));
  return decode<T>(o);
}

bool has_control_byte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

bool is_this_machine(std::string host) {
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  if (host == "localhost") return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;
};

// The scheme and host of an absolute URL; none for anything else (the HTTP
// library would otherwise guess a scheme for "host:port", plain http first).
std::optional<UrlParts> absolute_url(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<UrlParts> parts;
  char* scheme = nullptr;
  char* host = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    std::string s(scheme);
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    parts = UrlParts{std::move(s), host};
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  return parts;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One request on its way through the thread: its transfer, its body and
// headers (which the library reads until the end), what came back, and the
// typed answer to give.
struct Exchange {
  struct Answer {
    virtual ~Answer() = default;
    virtual void give(const Outcome& o) = 0;
  };
  template <typename T, typename F>
  struct TypedAnswer final : Answer {
    TypedAnswer(runtime::OneshotSender<CallResult<T>> s, F f) : sender(std::move(s)), read(std::move(f)) {}
    void give(const Outcome& o) override { (void)sender.send(read(o)); }
    runtime::OneshotSender<CallResult<T>> sender;
    F read;
  };

  ~Exchange() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }

  bool post = false;
  std::string body;
  std::vector<std::string> header_lines;
  std::unique_ptr<Answer> answer;
  Outcome outcome;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
};

}  // namespace

struct BackendClient::Engine {
  Engine(icecast::tls::TlsContext t, std::string ua) : tls(std::move(t)), user_agent(std::move(ua)) {
    auto [s, r] = runtime::channel<std::unique_ptr<Exchange>>();
    tx = std::move(s);
    rx = std::move(r);
  }
  ~Engine() {
    stopping.store(true);
    if (multi) curl_multi_wakeup(multi);
    if (thread.valid()) thread.join();
    if (multi) curl_multi_cleanup(multi);
  }

  void submit(std::unique_ptr<Exchange> ex) {
    // The queue lives as long as the thread's receiver; a refused send
    // destroys the exchange, and its waiting side learns the client stopped.
    (void)tx->send(std::move(ex));
    curl_multi_wakeup(multi);
  }

  void run();
  void start(std::unique_ptr<Exchange> ex);
  void finish(CURL* easy, CURLcode code);

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user);
  static CURLcode on_tls_context(CURL* easy, void* ssl_ctx, void* user);

  icecast::tls::TlsContext tls;
  std::string user_agent;
  Timeouts timeouts;
  bool url_usable = true;
  CURLM* multi = nullptr;
  std::atomic<bool> stopping{false};
  std::optional<runtime::Sender<std::unique_ptr<Exchange>>> tx;
  std::optional<runtime::Receiver<std::unique_ptr<Exchange>>> rx;
  std::map<CURL*, std::unique_ptr<Exchange>> active;  // the thread's own
  util::JoinHandle thread;
};

std::size_t BackendClient::Engine::on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  if (ex->outcome.body.size() + n > kMaxReplyBytes) {
    ex->outcome.too_large = true;
    return 0;  // ends the transfer with a write error
  }
  ex->outcome.body.append(data, n);
  return n;
}

CURLcode BackendClient::Engine::on_tls_context(CURL*, void* ssl_ctx, void* user) {
  const auto* engine = static_cast<const Engine*>(user);
  return engine->tls.install_into(static_cast<SSL_CTX*>(ssl_ctx)) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

void BackendClient::Engine::start(std::unique_ptr<Exchange> ex) {
  if (!url_usable) {
    ex->outcome.code = CURLE_URL_MALFORMAT;
    ex->answer->give(ex->outcome);
    return;
  }
  CURL* e = curl_easy_init();
  if (e == nullptr) {
    ex->outcome.code = CURLE_OUT_OF_MEMORY;
    ex->answer->give(ex->outcome);
    return;
  }
  ex->easy = e;
  for (const auto& line : ex->header_lines) ex->headers = curl_slist_append(ex->headers, line.c_str());

  curl_easy_setopt(e, CURLOPT_URL, ex->outcome.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(e, CURLOPT_DEFAULT_PROTOCOL, "https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Headers carry the device token: the library never prints its traffic.
  curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, timeouts.connect_ms);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeouts.request_ms);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleConnectionS);
  // Trust: the core's store, installed into every TLS context; the
  // library's own CA file and folder are never read.
  curl_easy_setopt(e, CURLOPT_CAINFO, static_cast<char*>(nullptr));
  curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Engine::on_tls_context);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
  curl_easy_setopt(e, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, ex->headers);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Engine::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, ex.get());
  curl_easy_setopt(e, CURLOPT_PRIVATE, ex.get());
  if (ex->post) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(ex->body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, ex->body.data());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }

  if (curl_multi_add_handle(multi, e) != CURLM_OK) {
    ex->outcome.code = CURLE_FAILED_INIT;
    ex->answer->give(ex->outcome);
    return;
  }
  active.emplace(e, std::move(ex));
}

void BackendClient::Engine::finish(CURL* easy, CURLcode code) {
  auto it = active.find(easy);
  if (it == active.end()) return;
  std::unique_ptr<Exchange> ex = std::move(it->second);
  active.erase(it);
  curl_multi_remove_handle(multi, easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  ex->outcome.code = code;
  ex->outcome.status = status;
  ex->answer->give(ex->outcome);
}

void BackendClient::Engine::run() {
  while (!stopping.load()) {
    while (auto next = rx->try_recv()) start(std::move(next).value());
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
    }
    // Sleeps until a socket is ready, a time-out falls due or a call wakes it.
    curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
  }
  // What is still under way is given up; each waiting side learns it.
  for (auto& [easy, ex] : active) curl_multi_remove_handle(multi, easy);
  active.clear();
  rx.reset();
}

util::Result<BackendClient, std::string> BackendClient::create(std::string_view base_url, std::string_view user_agent,
                                                             const icecast::tls::TlsContext& tls) {
  if (has_control_byte(user_agent)) {
    return util::err(std::string("http client: the user agent holds a control character, not allowed in a header"));
  }
  std::string trimmed(base_url);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  global_init();
  const auto parts = absolute_url(trimmed);
  if (parts && parts->scheme != "https" && !is_this_machine(parts->host)) {
    return util::err("backend URL " + trimmed + ": only https is allowed (plain " + parts->scheme +
                     " only for this machine: localhost, 127.0.0.0/8 or ::1), so that the device token and the "
                     "log-in password never travel in the clear");
  }

  auto engine = std::make_shared<Engine>(tls, std::string(user_agent));
  // A URL that is not absolute is kept, and every call on it fails.
  engine->url_usable = parts.has_value();
  engine->timeouts = g_timeouts_for_testing.value_or(Timeouts{});
  engine->multi = curl_multi_init();
  if (engine->multi == nullptr) return util::err(std::string("http client: cannot create the transfer pool"));
  curl_multi_setopt(engine->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  Engine* raw = engine.get();
  auto thread = util::spawn("backend-http", [raw] { raw->run(); });
  if (!thread) return util::err("http client: " + thread.error());
  engine->thread = std::move(thread).value();
  return BackendClient(std::move(engine), trimmed + std::string(kApiPath));
}

namespace {

std::vector<std::string> json_headers(std::optional<std::string_view> token) {
  std::vector<std::string> h;
  if (token) h.push_back("Authorization: Bearer " + std::string(*token));
  h.emplace_back("Content-Type: application/json");
  h.emplace_back("Expect:");
  return h;
}

template <typename T, typename F>
Pending<T> send_exchange(BackendClient::Engine& engine, std::string url, bool post, std::string body,
                         std::vector<std::string> headers, F read) {
  auto [tx, rx] = runtime::oneshot<CallResult<T>>();
  auto ex = std::make_unique<Exchange>();
  ex->outcome.url = std::move(url);
  ex->post = post;
  ex->body = std::move(body);
  ex->header_lines = std::move(headers);
  ex->answer = std::make_unique<Exchange::TypedAnswer<T, F>>(std::move(tx), std::move(read));
  engine.submit(std::move(ex));
  return Pending<T>(std::move(rx));
}

}  // namespace

Pending<LoginReply> BackendClient::login(const LoginRequest& request) const {
  return send_exchange<LoginReply>(*engine_, base_ + "login/", true, json::to_text(request), json_headers(std::nullopt),
                                   [](const Outcome& o) -> CallResult<LoginReply> {
                                     auto r = call<LoginReply>(o);
                                     if (!r && r.error().as_status() && r.error().as_status()->status == 401) {
                                       // Whatever the body said: the user's credentials were refused.
                                       const auto& s = *r.error().as_status();
                                       return util::err(ApiError::http_status(401, "invalid_credentials", s.detail));
                                     }
                                     return r;
                                   });
}

Pending<std::optional<DeviceConfig>> BackendClient::config(std::string_view token,
                                                           std::optional<std::string_view> known_version) const {
  std::vector<std::string> headers{"Authorization: Bearer " + std::string(token)};
  if (known_version) headers.push_back("If-None-Match: \"" + std::string(*known_version) + "\"");
  return send_exchange<std::optional<DeviceConfig>>(
      *engine_, base_ + "config/", false, {}, std::move(headers),
      [](const Outcome& o) -> CallResult<std::optional<DeviceConfig>> {
        if (o.status == 0) return util::err(net_err(o));
        if (o.status == 304) return std::optional<DeviceConfig>();
        if (o.status != 200) return util::err(status_error(o));
        auto r = decode<DeviceConfig>(o);
        if (!r) return util::err(std::move(r).error());
        return std::optional<DeviceConfig>(std::move(r).value());
      });
}

Pending<HeartbeatReply> BackendClient::heartbeat(std::string_view token, const HeartbeatRequest& request) const {
  return send_exchange<HeartbeatReply>(*engine_, base_ + "heartbeat/", true, json::to_text(request),
                                       json_headers(token), &call<HeartbeatReply>);
}

Pending<GoOnAirReply> BackendClient::go_on_air(std::string_view token) const {
  return send_exchange<GoOnAirReply>(*engine_, base_ + "go-on-air/", true, json::to_text(GoOnAirRequest{}),
                                     json_headers(token), &call<GoOnAirReply>);
}

Pending<DesiredReply> BackendClient::set_desired(std::string_view token, std::optional<float> gain_db,
                                                 std::optional<std::optional<std::string>> input_device) const {
  DesiredRequest body;
  if (gain_db) body.gain_db = static_cast<double>(*gain_db);
  body.input_device = std::move(input_device);
  return send_exchange<DesiredReply>(*engine_, base_ + "desired/", true, json::to_text(body), json_headers(token),
                                     &call<DesiredReply>);
}

Pending<ChannelReply> BackendClient::set_channel(std::string_view token, std::string_view slug) const {
  return send_exchange<ChannelReply>(*engine_, base_ + "channel/", true,
                                     json::to_text(ChannelRequest{std::string(slug)}), json_headers(token),
                                     &call<ChannelReply>);
}

Pending<void> BackendClient::logout(std::string_view token) const {
  // No body, so no content type either (the library would name a form).
  std::vector<std::string> headers{"Authorization: Bearer " + std::string(token), "Content-Type:", "Expect:"};
  return send_exchange<void>(*engine_, base_ + "logout/", true, {}, std::move(headers),
                             [](const Outcome& o) -> CallResult<void> {
                               if (o.status == 0) return util::err(net_err(o));
                               // The token is dead either way.
                               if (success(o) || o.status == 401) return {};
                               return util::err(status_error(o));
                             });
}

ScopedClientTimeoutsForTesting::ScopedClientTimeoutsForTesting(std::chrono::milliseconds connect,
                                                               std::chrono::milliseconds request) {
  g_timeouts_for_testing = Timeouts{static_cast<long>(connect.count()), static_cast<long>(request.count())};
}

ScopedClientTimeoutsForTesting::~ScopedClientTimeoutsForTesting() { g_timeouts_for_testing.reset(); }

}  // namespace kestrun_broadcaster_core::backend
