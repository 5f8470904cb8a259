// The core's plain HTTP client (core/http.hpp).

#include "core/http.hpp"

#include "http/url.hpp"

#include <algorithm>

namespace kestrun_broadcaster_core::core {

namespace {

constexpr std::chrono::milliseconds kConnectTimeout{5'000};
constexpr std::chrono::milliseconds kDefaultLimit{10'000};  // every request gives its own
// A longer body is cut at 65,536 bytes and still counts as a reply, because `cut_long_bodies` is
// set below.
constexpr std::size_t kMaxBody = 64 * 1024;

bool has_control_byte(std::string_view text) { return !http::check_user_agent(text); }

}  // namespace

// Checks the user agent before any transfer thread is set up, then fixes the limits shared by all
// requests of this client and its copies. Failure comes back as text.
util::Result<HttpClient, std::string> HttpClient::create(std::string_view user_agent,
                                                         const icecast::tls::TlsContext& tls) {
  if (has_control_byte(user_agent)) return util::err(std::string("the user agent holds a control character"));
  http::Limits limits;
  limits.connect = kConnectTimeout;
  limits.request = kDefaultLimit;
  limits.protocol = http::Protocol::Http11;
  limits.max_body = kMaxBody;
  limits.cut_long_bodies = true;
  auto transfers = http::Transfers::create("title-http", user_agent, tls, limits);
  if (!transfers) {
    // The core adds its own "http client: " to this text.
    std::string text = std::move(transfers).error();
    // `rfind` with position 0 matches only at the very start, so "http client: no thread" becomes
    // "no thread" while the same words further in stay. Without this the caller's text would carry
    // the prefix twice.
    constexpr std::string_view kPrefix = "http client: ";
    if (text.rfind(kPrefix, 0) == 0) text.erase(0, kPrefix.size());
    return util::err(std::move(text));
  }
  return HttpClient(std::move(transfers).value());
}

util::Result<HttpReply, std::string> HttpClient::get(const std::string& url, std::string_view authorization,
                                                     std::chrono::milliseconds limit,
                                                     std::string_view user_agent) const {
  http::Request request;
  request.url = url;
  // The value is sent as given, so the caller includes the scheme; an empty one sends no header at
  // all.
  if (!authorization.empty()) request.header_lines.push_back("Authorization: " + std::string(authorization));
  request.limit = limit;
  // Unlike in `create`, a user agent with a control character is no error here: it is passed over
  // and the client's own is used.
  if (!user_agent.empty() && !has_control_byte(user_agent)) request.user_agent = std::string(user_agent);
  auto answer = transfers_
                    .send<util::Result<HttpReply, std::string>>(
                        std::move(request),
                        [](const http::Reply& reply) -> util::Result<HttpReply, std::string> {
                          // The library's own text, which never holds the URL.
                          if (reply.failure) return util::err(*reply.failure);
                          // Any completed exchange is a success here, a 404 or 500 included, so
                          // callers must look at `status` themselves.
                          return HttpReply{reply.status, reply.body};
                        })
                    .recv();
  // An empty answer means no result was delivered at all; a failed transfer arrives as an answer
  // holding an error.
  if (!answer) return util::err(std::string("the HTTP client has stopped"));
  return std::move(answer).value();
}

}  // namespace kestrun_broadcaster_core::core
