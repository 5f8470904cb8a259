#include "client/client.hpp"

#include "http/url.hpp"
#include "icecast/tls.hpp"
#include "util/text.hpp"

#include <utility>
#include <vector>

namespace kestrun_broadcaster_cloud::client {
namespace {

namespace kb = kestrun_broadcaster_core;
using kb::http::Reply;

// An error reply's code and detail: one line each, this long at most.
constexpr std::size_t kCodeChars = 80;
constexpr std::size_t kDetailChars = 120;
// The account's address as the window shows it.
constexpr std::size_t kEmailChars = 200;
// The reader's account of a body it could not decode: it quotes the value it
// refused, which the server chose.
constexpr std::size_t kDecodeChars = 200;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string form_base(std::string_view base_url) {
  while (!base_url.empty() && is_blank(base_url.front())) base_url.remove_prefix(1);
  while (!base_url.empty() && is_blank(base_url.back())) base_url.remove_suffix(1);
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url) + std::string(kApiPath);
}

// The body of a success reply as the record `T`; the URL stays in this text,
// which names no secret, and the reader's message is cleaned like a reply's
// detail, with the secrets the call carried redacted.
template <typename T>
CallResult<T> decode(const Reply& reply, std::initializer_list<std::string_view> secrets = {}) {
  if (reply.too_large) {
    return kb::util::err(ApiError::bad_reply("error reading the reply body (over 1 MiB) for url (" + reply.url + ")"));
  }
  if (reply.failure) {
    return kb::util::err(
        ApiError::bad_reply("error reading the reply body for url (" + reply.url + "): " + *reply.failure));
  }
  auto record = read_reply<T>(reply.body);
  if (!record) {
    return kb::util::err(
        ApiError::bad_reply("error decoding the reply body for url (" + reply.url +
                            "): " + kb::util::clean_peer_text(record.error(), kDecodeChars, secrets)));
  }
  return std::move(record).value();
}

bool success(long status) { return status >= 200 && status <= 299; }

}  // namespace

ApiError net_err(const Reply& reply) { return ApiError::net(reply.transport_text()); }

ApiError status_error(const Reply& reply, std::initializer_list<std::string_view> secrets) {
  const auto status = static_cast<std::uint16_t>(reply.status);
  std::optional<std::uint64_t> retry_after;
  if (auto field = reply.header("retry-after")) retry_after = parse_retry_after(*field);
  // A body cut short (the limit, over 1 MiB) is no body.
  if (reply.failure || reply.too_large) return ApiError::http_status(status, std::nullopt, std::nullopt, retry_after);
  ErrorBody body = read_error_body(reply.body);
  // The code and detail reach the link's status, the window and log lines.
  auto clean = [secrets](const std::optional<std::string>& text, std::size_t max_chars) -> std::optional<std::string> {
    if (!text) return std::nullopt;
    return kb::util::clean_peer_text(*text, max_chars, secrets);
  };
  return ApiError::http_status(status, clean(body.code, kCodeChars), clean(body.detail, kDetailChars), retry_after);
}

kb::util::Result<void, ApiError> exec(const Reply& reply, std::initializer_list<std::string_view> secrets) {
  if (reply.status == 0) return kb::util::err(net_err(reply));
  if (!success(reply.status)) return kb::util::err(status_error(reply, secrets));
  return {};
}

kb::util::Result<CloudClient, std::string> CloudClient::create(std::string_view base_url, std::string_view user_agent,
                                                                const std::optional<std::filesystem::path>& extra_ca) {
  // The client writes no log lines: its callers report what fails.
  KB_TRY(auto tls, kb::icecast::tls::TlsContext::create(extra_ca, kb::icecast::tls::TlsContext::Logging::Quiet));
  kb::http::Limits limits;
  limits.connect = kConnectLimit;
  limits.request = kRequestLimit;
  limits.idle = kIdleLimit;
  limits.protocol = kb::http::Protocol::Http2OverTls;
  KB_TRY(auto transfers, kb::http::Transfers::create("cloud-http", user_agent, tls, limits));
  std::string base = form_base(base_url);
  // The token and the device code must not cross the network in the clear;
  // on this computer plain http serves tests and local development.
  const auto parts = kb::http::absolute_url(base);
  const bool plain_refused = parts && parts->scheme == "http" && !kb::http::is_this_machine(parts->host);
  return CloudClient(std::move(transfers), std::move(base), plain_refused);
}

template <typename T, typename F>
Pending<T> CloudClient::send(std::string_view endpoint, std::optional<std::string_view> token,
                             std::optional<std::string> body, F read) const {
  if (plain_refused_) {
    auto [tx, rx] = kb::runtime::oneshot<CallResult<T>>();
    (void)tx.send(kb::util::err(ApiError::net(std::string(kPlainHttpRefused))));
    return Pending<T>(std::move(rx));
  }
  kb::http::Request request;
  request.url = base_ + std::string(endpoint);
  request.post = true;
  if (token) request.header_lines.push_back("Authorization: Bearer " + std::string(*token));
  if (body) {
    request.header_lines.emplace_back("Content-Type: application/json");
    request.body = std::move(*body);
  } else {
    // No body, so no content type either (the library would name a form).
    request.header_lines.emplace_back("Content-Type:");
  }
  request.header_lines.emplace_back("Expect:");
  return Pending<T>(transfers_.send<CallResult<T>>(std::move(request), std::move(read)));
}

Pending<LinkStart> CloudClient::link_start(const LinkStartRequest& request) const {
  return send<LinkStart>("link/start/", std::nullopt, kb::json::to_text(request),
                         [](const Reply& reply) -> CallResult<LinkStart> {
                           KB_TRY_VOID(exec(reply));
                           return decode<LinkStart>(reply);
                         });
}

Pending<std::optional<Linked>> CloudClient::link_poll(std::string_view device_code) const {
  return send<std::optional<Linked>>(
      "link/poll/", std::nullopt, kb::json::to_text(LinkPollRequest{std::string(device_code)}),
      [code = std::string(device_code)](const Reply& reply) -> CallResult<std::optional<Linked>> {
        if (reply.status == 0) return kb::util::err(net_err(reply));
        if (reply.status == 202) return std::optional<Linked>();
        if (reply.status != 200) return kb::util::err(status_error(reply, {code}));
        KB_TRY(Linked linked, decode<Linked>(reply, {code}));
        // The token goes into the head of every later call.
        if (linked.token.empty() || linked.token.size() > kMaxTokenBytes || !kb::util::is_header_safe(linked.token)) {
          return kb::util::err(ApiError::bad_reply(std::string(kUnusableToken)));
        }
        if (kb::util::longer_than(linked.device_id, kDeviceIdChars)) {
          return kb::util::err(ApiError::bad_reply("the device id is longer than " + std::to_string(kDeviceIdChars) +
                                                   " characters"));
        }
        if (linked.account.email) {
          *linked.account.email = kb::util::clean_peer_text(*linked.account.email, kEmailChars);
        }
        return std::optional<Linked>(std::move(linked));
      });
}

Pending<HeartbeatReply> CloudClient::heartbeat(std::string_view token, const payload::Json& body) const {
  return send<HeartbeatReply>("heartbeat/", token, payload::compact_text(body),
                              [token = std::string(token)](const Reply& reply) -> CallResult<HeartbeatReply> {
                                KB_TRY_VOID(exec(reply, {token}));
                                return decode<HeartbeatReply>(reply, {token});
                              });
}

Pending<void> CloudClient::unlink(std::string_view token) const {
  return send<void>("unlink/", token, std::nullopt, [token = std::string(token)](const Reply& reply) -> CallResult<void> {
    auto done = exec(reply, {token});
    // The token is dead either way.
    if (!done && done.error().as_status() && done.error().as_status()->status == 401) return {};
    return done;
  });
}

}  // namespace kestrun_broadcaster_cloud::client
