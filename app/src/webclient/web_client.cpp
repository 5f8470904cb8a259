// One small HTTP client for the application's services on the shared transfer
// pool: every request has one total time limit and a cap on its reply, and a
// failure comes back as a text fit for a log line.

#include "webclient/web_client.hpp"

#include "http/transfers.hpp"
#include "icecast/tls.hpp"
#include "runtime/async.hpp"

#include <fmt/format.h>

namespace kestrun_broadcaster_app::webclient {

namespace kb = kestrun_broadcaster_core;

// Sends GET and POST requests through a transfer pool and gives each caller a Response or an error
// text. A request built by make_get or make_post goes to the pool together with read_reply, which
// turns the raw reply into an Outcome; the caller then waits for it, in a coroutine with
// async_recv or on its own thread with recv. If the wait ends without a value, closed() supplies
// the error. The pool sits behind a shared pointer to const, and the limits fixed in
// WebClient::create hold for all requests of the client.
struct WebClient::Pool {
  kb::http::Transfers transfers;
};

namespace {

// The order of the tests matters: status 0 means no head arrived, so there is just a transport
// error to tell; the later tests concern the body of a reply that did begin. An HTTP error is not
// a failure here: a 404 comes back as a Response, and the caller has to look at its status.
Outcome read_reply(const kb::http::Reply& reply) {
  if (reply.status == 0) return kb::util::err(reply.transport_text());
  if (reply.too_large) return kb::util::err(std::string(kUndecodableBody));
  // A head came, but the body was cut short.
  if (reply.failure) return kb::util::err("error decoding response body: " + *reply.failure);
  Response response;
  response.status = reply.status;
  response.headers = reply.headers;
  response.body = reply.body;
  return response;
}

kb::http::Request make_get(std::string url) {
  kb::http::Request request;
  request.url = std::move(url);
  return request;
}

kb::http::Request make_post(std::string url, std::string body) {
  kb::http::Request request;
  request.url = std::move(url);
  request.post = true;
  request.body = std::move(body);
  // Must stay the first header line: post_blocking replaces front() to set another content type.
  request.header_lines.emplace_back("Content-Type: application/json");
  // No wait for a "100 Continue" the server may never send.
  request.header_lines.emplace_back("Expect:");
  return request;
}

Outcome closed() { return kb::util::err(std::string("error sending request: the client stopped")); }

}  // namespace

// The views point at literals and stay valid for good. A code not listed gives an empty phrase,
// which status_text relies on.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// 404 gives "404 Not Found"; a code without a phrase, such as 599, gives "599" with no blank after
// it.
std::string status_text(long status) {
  const auto phrase = reason_phrase(status);
  if (phrase.empty()) return fmt::format("{}", status);
  return fmt::format("{} {}", status, phrase);
}

// Compares byte for byte, so `name` must be in the same case as the stored keys. With several
// equal names the first one is returned.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

kb::util::Result<WebClient, std::string> WebClient::create(Options options) {
  // The core's extra CA file is the core's business: these services trust the
  // common store alone.
  KB_TRY(auto tls, kb::icecast::tls::TlsContext::create(std::nullopt, kb::icecast::tls::TlsContext::Logging::Quiet));
  kb::http::Limits limits;
  // Both limits get the same value, so connecting has no shorter limit of its own: a slow connect
  // uses up time from the one total.
  limits.connect = options.total;
  limits.request = options.total;
  limits.max_body = options.max_body;
  limits.cut_long_bodies = options.cut_long_bodies;
  KB_TRY(auto transfers, kb::http::Transfers::create(options.thread_name, options.user_agent, tls, limits));
  return WebClient(std::make_shared<const Pool>(Pool{std::move(transfers)}));
}

// An asio awaitable starts when it is awaited, so nothing is sent before that. The URL is taken by
// value, because a reference could dangle by the time the body runs.
asio::awaitable<Outcome> WebClient::get(std::string url) const {
  auto pending = pool_->transfers.send<Outcome>(make_get(std::move(url)), &read_reply);
  auto outcome = co_await kb::runtime::async_recv(pending);
  // Two layers of result: the outer one is empty when the pool dropped the request without an
  // answer, the inner one is the Outcome that read_reply made.
  if (!outcome) co_return closed();
  co_return std::move(outcome).value();
}

asio::awaitable<Outcome> WebClient::post_json(std::string url, std::string body) const {
  auto pending = pool_->transfers.send<Outcome>(make_post(std::move(url), std::move(body)), &read_reply);
  auto outcome = co_await kb::runtime::async_recv(pending);
  if (!outcome) co_return closed();
  co_return std::move(outcome).value();
}

// Holds up the calling thread until the outcome is there; a coroutine should use get instead, or
// it stalls the other tasks on its thread.
Outcome WebClient::get_blocking(std::string url) const {
  auto outcome = pool_->transfers.send<Outcome>(make_get(std::move(url)), &read_reply).recv();
  if (!outcome) return closed();
  return std::move(outcome).value();
}

Outcome WebClient::post_json_blocking(std::string url, std::string body) const {
  auto outcome = pool_->transfers.send<Outcome>(make_post(std::move(url), std::move(body)), &read_reply).recv();
  if (!outcome) return closed();
  return std::move(outcome).value();
}

// Here the caller sets the content type and may add lines, each a whole "Name: value" text. They
// are appended after the ones from make_post and do not replace them, so a Content-Type belongs in
// `content_type`, not in `header_lines`.
Outcome WebClient::post_blocking(std::string url, std::string body, std::string_view content_type,
                                 std::vector<std::string> header_lines) const {
  kb::http::Request request = make_post(std::move(url), std::move(body));
  request.header_lines.front() = "Content-Type: " + std::string(content_type);
  for (auto& line : header_lines) request.header_lines.push_back(std::move(line));
  auto outcome = pool_->transfers.send<Outcome>(std::move(request), &read_reply).recv();
  if (!outcome) return closed();
  return std::move(outcome).value();
}

}  // namespace kestrun_broadcaster_app::webclient
