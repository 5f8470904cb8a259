#pragma once
// The application services' HTTP client (the release check, the usage
// statistics, crash reports and the updater): plain GET and POST requests on
// the shared libcurl transfer pool, each with one total time limit, the
// client's user agent and a cap on the reply body.
//
// Failures are texts made for log lines and error details: the library's own
// text for a transport failure, "HTTP {code} {reason}" for an unsuccessful
// status. Trust is the one root store without any extra CA file: the
// built-in anchors and the system's store. No name is checked here; whoever
// chooses the URL decides what may be asked.

#include "util/result.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrun_broadcaster_app::webclient {

// The standard reason phrase of an HTTP status code, or "" for a code
// without one.
std::string_view reason_phrase(long status);
// "404 Not Found"; the number alone for a code without a phrase.
std::string status_text(long status);

// The text of a reply body that could not be used: over the cap, or not
// what the caller expected to read.
inline constexpr std::string_view kUndecodableBody = "error decoding response body";

struct Options {
  std::string thread_name;  // the pool's thread
  std::string user_agent;
  // From the start of connecting until the reply has been read.
  std::chrono::milliseconds total{15'000};
  // Replies longer than this fail with `kUndecodableBody` unless
  // `cut_long_bodies`: then what follows is read and dropped.
  std::size_t max_body = std::size_t{1} << 20;
  bool cut_long_bodies = false;
};

struct Response {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  bool success() const { return status >= 200 && status <= 299; }
  // "HTTP 404 Not Found"
  std::string status_error() const { return "HTTP " + status_text(status); }
  std::optional<std::string> header(std::string_view name) const;
};

// A reply head arrived, or the text of what went wrong before it or while the
// body was read.
using Outcome = kestrun_broadcaster_core::util::Result<Response, std::string>;

class WebClient {
public:
  // Fails with the library's text (a user agent with control characters, no
  // pool or thread, no root store).
  static kestrun_broadcaster_core::util::Result<WebClient, std::string> create(Options options);

  // For run-time tasks: awaits the outcome without blocking a worker.
  asio::awaitable<Outcome> get(std::string url) const;
  asio::awaitable<Outcome> post_json(std::string url, std::string body) const;

  // For plain threads: blocks until the outcome is there.
  Outcome get_blocking(std::string url) const;
  Outcome post_json_blocking(std::string url, std::string body) const;
  // A POST of `body` as `content_type`, with more header lines ("Name: value").
  Outcome post_blocking(std::string url, std::string body, std::string_view content_type,
                        std::vector<std::string> header_lines) const;

  struct Pool;

private:
  explicit WebClient(std::shared_ptr<const Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<const Pool> pool_;  // copies share it; its thread ends with the last
};

}  // namespace kestrun_broadcaster_app::webclient
