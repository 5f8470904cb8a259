#pragma once
// What the HTTP clients decide about a URL or a header before anything is
// sent, without resolving a name.

#include "util/result.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun_broadcaster_core::http {

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // as written ("[::1]" keeps its brackets)
};

// The scheme and host of an absolute URL; none for anything else (the HTTP
// library would otherwise guess a scheme for "host:port", plain http first).
std::optional<UrlParts> absolute_url(const std::string& url);

// "localhost" (any letter case), an address of 127.0.0.0/8 or ::1, written
// as a literal; a name is never looked up.
bool is_this_machine(std::string host);

// A user agent must be a valid header value: no control character but tab.
// The refusal reads "http client: {}".
util::Result<void, std::string> check_user_agent(std::string_view user_agent);

// Whether every "Name: value" line may go into a request head as it is
// (`util::is_header_safe`). The pool refuses a request with any other line
// before it is sent; each client also checks an outside value (a token, a
// version) where it enters, so the refusal there has a clear reason.
bool header_lines_safe(const std::vector<std::string>& lines);

}  // namespace kestrun_broadcaster_core::http
