#include "backend/client.hpp"

#include "backend/client_testing.hpp"

#include "http/url.hpp"
#include "json/codec.hpp"
#include "util/text.hpp"

#include <chrono>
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
constexpr std::chrono::seconds kIdleConnection{50};

using Outcome = http::Reply;

ApiError net_err(const Outcome& o) { return ApiError::net(o.transport_text()); }

// The backend's code and detail reach the snapshot, the window and log
// lines: one line each, short, and never a secret the call carried.
constexpr std::size_t kCodeChars = 80;
constexpr std::size_t kDetailChars = 120;

// The secrets a call carries (its token, a log-in password); a reply that
// echoes one gets "[redacted]" in its place.
using Secrets = std::initializer_list<std::string_view>;

std::optional<std::string> clean(const std::optional<std::string>& text, std::size_t max_chars, Secrets secrets) {
  if (!text) return std::nullopt;
  return util::clean_peer_text(*text, max_chars, secrets);
}

// A status outside the success range; the body's code and detail when it is
// a whole, readable error record.
ApiError status_error(const Outcome& o, Secrets secrets) {
  const auto status = static_cast<std::uint16_t>(o.status);
  if (o.failure || o.too_large) return ApiError::http_status(status);
  const ErrorBody body = http::read_error_body(o.body);
  return ApiError::http_status(status, clean(body.code, kCodeChars, secrets), clean(body.detail, kDetailChars, secrets));
}

bool success(const Outcome& o) { return o.status >= 200 && o.status <= 299; }

// The identifiers of a reply that break `identifier_fault`'s rule; the
// records without any have none.
template <typename T>
std::optional<std::string> fault_of(const T&) {
  return std::nullopt;
}
std::optional<std::string> fault_of(const DeviceConfig& c) {
  if (util::longer_than(c.source.password, kMaxSourcePasswordChars)) {
    return "source.password is longer than " + std::to_string(kMaxSourcePasswordChars) + " characters";
  }
  return identifier_fault(c);
}
std::optional<std::string> fault_of(const LoginReply& r) { return identifier_fault(r); }
std::optional<std::string> fault_of(const HeartbeatReply& r) {
  return r.desired ? identifier_fault(*r.desired) : std::nullopt;
}
std::optional<std::string> fault_of(const DesiredReply& r) { return identifier_fault(r.desired); }

// The body of a success status as the record `T`.
template <typename T>
CallResult<T> decode(const Outcome& o) {
  if (o.too_large) return util::err(ApiError::bad_reply("error reading the reply body (over 1 MiB) for url (" + o.url + ")"));
  if (o.failure) {
    return util::err(ApiError::bad_reply("error reading the reply body for url (" + o.url + "): " + *o.failure));
  }
  auto record = json::from_text<T>(o.body);
  if (!record) return util::err(ApiError::bad_reply("error decoding the reply body for url (" + o.url + ")"));
  if (auto fault = fault_of(record.value())) {
    return util::err(ApiError::bad_reply("error decoding the reply body for url (" + o.url + "): " + *fault));
  }
  return std::move(record).value();
}

// `exec` and then `decode`: the common path of every call but config and logout.
template <typename T>
CallResult<T> call(const Outcome& o, Secrets secrets) {
  if (o.status == 0) return util::err(net_err(o));
  if (!success(o)) return util::err(status_error(o, secrets));
  return decode<T>(o);
}

// `call` for a request that carries `token`.
template <typename T>
auto call_with(std::string_view token) {
  return [token = std::string(token)](const Outcome& o) { return call<T>(o, {token}); };
}

}  // namespace

util::Result<BackendClient, std::string> BackendClient::create(std::string_view base_url, std::string_view user_agent,
                                                             const icecast::tls::TlsContext& tls) {
  KB_TRY_VOID(http::check_user_agent(user_agent));
  std::string trimmed(base_url);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  // Refused, but not fatal: a stand-alone station never needs the backend,
  // and a Kestrun one sees every call fail with the rule that refused it.
  const auto parts = http::absolute_url(trimmed);
  const bool refused = parts && parts->scheme != "https" && !http::is_this_machine(parts->host);
  const Timeouts t = g_timeouts_for_testing.value_or(Timeouts{});
  http::Limits limits;
  limits.connect = std::chrono::milliseconds(t.connect_ms);
  limits.request = std::chrono::milliseconds(t.request_ms);
  limits.idle = kIdleConnection;
  limits.protocol = http::Protocol::Http2OverTls;
  KB_TRY(http::Transfers transfers, http::Transfers::create("backend-http", user_agent, tls, limits));
  // A URL that is not absolute is kept, and every call on it fails.
  return BackendClient(std::move(transfers), trimmed + std::string(kApiPath), refused);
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
Pending<T> send_exchange(const http::Transfers& transfers, std::string url, bool post, std::string body,
                         std::vector<std::string> headers, F read) {
  http::Request request{std::move(url), post, std::move(body), std::move(headers)};
  return Pending<T>(transfers.send<CallResult<T>>(std::move(request), std::move(read)));
}

// A call that never leaves: the backend address breaks the https rule.
template <typename T>
Pending<T> refused_call() {
  auto [tx, rx] = runtime::oneshot<CallResult<T>>();
  (void)tx.send(util::err(ApiError::net(std::string(kHttpsRequired))));
  return Pending<T>(std::move(rx));
}

}  // namespace

Pending<LoginReply> BackendClient::login(const LoginRequest& request) const {
  if (refused_) return refused_call<LoginReply>();
  return send_exchange<LoginReply>(transfers_, base_ + "login/", true, json::to_text(request), json_headers(std::nullopt),
                                   [password = request.password](const Outcome& o) -> CallResult<LoginReply> {
                                     auto r = call<LoginReply>(o, {password});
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
  if (refused_) return refused_call<std::optional<DeviceConfig>>();
  std::vector<std::string> headers{"Authorization: Bearer " + std::string(token)};
  // A version that could break the head is no version: the whole
  // configuration comes again, which costs a little and is always right.
  if (known_version && util::is_header_safe(*known_version) && !util::longer_than(*known_version, kIdentifierChars)) {
    headers.push_back("If-None-Match: \"" + std::string(*known_version) + "\"");
  }
  return send_exchange<std::optional<DeviceConfig>>(
      transfers_, base_ + "config/", false, {}, std::move(headers),
      [token = std::string(token)](const Outcome& o) -> CallResult<std::optional<DeviceConfig>> {
        if (o.status == 0) return util::err(net_err(o));
        if (o.status == 304) return std::optional<DeviceConfig>();
        if (o.status != 200) return util::err(status_error(o, {token}));
        auto r = decode<DeviceConfig>(o);
        if (!r) return util::err(std::move(r).error());
        return std::optional<DeviceConfig>(std::move(r).value());
      });
}

Pending<HeartbeatReply> BackendClient::heartbeat(std::string_view token, const HeartbeatRequest& request) const {
  if (refused_) return refused_call<HeartbeatReply>();
  return send_exchange<HeartbeatReply>(transfers_, base_ + "heartbeat/", true, json::to_text(request),
                                       json_headers(token), call_with<HeartbeatReply>(token));
}

Pending<GoOnAirReply> BackendClient::go_on_air(std::string_view token) const {
  if (refused_) return refused_call<GoOnAirReply>();
  return send_exchange<GoOnAirReply>(transfers_, base_ + "go-on-air/", true, json::to_text(GoOnAirRequest{}),
                                     json_headers(token), call_with<GoOnAirReply>(token));
}

Pending<DesiredReply> BackendClient::set_desired(std::string_view token, std::optional<float> gain_db,
                                                 std::optional<std::optional<std::string>> input_device) const {
  if (refused_) return refused_call<DesiredReply>();
  DesiredRequest body;
  if (gain_db) body.gain_db = static_cast<double>(*gain_db);
  body.input_device = std::move(input_device);
  return send_exchange<DesiredReply>(transfers_, base_ + "desired/", true, json::to_text(body), json_headers(token),
                                     call_with<DesiredReply>(token));
}

Pending<ChannelReply> BackendClient::set_channel(std::string_view token, std::string_view slug) const {
  if (refused_) return refused_call<ChannelReply>();
  return send_exchange<ChannelReply>(transfers_, base_ + "channel/", true,
                                     json::to_text(ChannelRequest{std::string(slug)}), json_headers(token),
                                     call_with<ChannelReply>(token));
}

Pending<void> BackendClient::logout(std::string_view token) const {
  if (refused_) return refused_call<void>();
  // No body, so no content type either (the library would name a form).
  std::vector<std::string> headers{"Authorization: Bearer " + std::string(token), "Content-Type:", "Expect:"};
  return send_exchange<void>(transfers_, base_ + "logout/", true, {}, std::move(headers),
                             [token = std::string(token)](const Outcome& o) -> CallResult<void> {
                               if (o.status == 0) return util::err(net_err(o));
                               // The token is dead either way.
                               if (success(o) || o.status == 401) return {};
                               return util::err(status_error(o, {token}));
                             });
}

ScopedClientTimeoutsForTesting::ScopedClientTimeoutsForTesting(std::chrono::milliseconds connect,
                                                               std::chrono::milliseconds request) {
  g_timeouts_for_testing = Timeouts{static_cast<long>(connect.count()), static_cast<long>(request.count())};
}

ScopedClientTimeoutsForTesting::~ScopedClientTimeoutsForTesting() { g_timeouts_for_testing.reset(); }

}  // namespace kestrun_broadcaster_core::backend
