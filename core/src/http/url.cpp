/*
 * Splits URLs with libcurl's own parser, so the checks made here read a URL just as the transfer
 * later does, and tests hosts and header text without any network traffic. The functions share no
 * state and may be called in any order.
 */
#include "http/url.hpp"

#include "util/text.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>

namespace kestrun_broadcaster_core::http {

std::optional<UrlParts> absolute_url(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<UrlParts> parts;
  char* scheme = nullptr;
  char* host = nullptr;
  // With flags of 0 the parser refuses a URL without a scheme, rather than guessing one.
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

util::Result<void, std::string> check_user_agent(std::string_view user_agent) {
  if (!util::is_header_safe(user_agent)) {
    return util::err(std::string("http client: the user agent holds a control character, not allowed in a header"));
  }
  return {};
}

bool header_lines_safe(const std::vector<std::string>& lines) {
  return std::all_of(lines.begin(), lines.end(), [](const std::string& l) { return util::is_header_safe(l); });
}

}  // namespace kestrun_broadcaster_core::http
