#pragma once
// The core's plain HTTP client, for title updates on streaming servers and
// connection tests: HTTP/1.1 only (those servers speak nothing else, and a
// TLS server that picked another protocol would get bytes it cannot read),
// http and https alike, trust from the core's `TlsContext`.
//
// Calls block: run them on the run time's blocking threads. The transfers
// themselves run on the client's "title-http" thread (`http::Transfers`). No
// URL ever reaches an error text (they carry passwords in their query).

#include "http/transfers.hpp"
#include "icecast/tls.hpp"
#include "util/result.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace kestrun_broadcaster_core::core {

// What came back: the status code and the body (cut at 64 KiB).
struct HttpReply {
  long status = 0;
  std::string body;
};

class HttpClient {
public:
  // Fails with "the user agent holds a control character" for a user agent
  // with a control character other than tab.
  static util::Result<HttpClient, std::string> create(std::string_view user_agent, const icecast::tls::TlsContext& tls);

  // One GET, with a connect limit of 5 s and `limit` for the whole request.
  // Headers sent are marked sensitive in spirit: never logged. Errors are the
  // transfer library's text for the failure.
  // A `user_agent` given replaces the client's own for this request.
  util::Result<HttpReply, std::string> get(const std::string& url, std::string_view authorization,
                                           std::chrono::milliseconds limit, std::string_view user_agent = {}) const;

private:
  explicit HttpClient(http::Transfers transfers) : transfers_(std::move(transfers)) {}
  http::Transfers transfers_;  // shared by copies; its thread ends with the last
};

}  // namespace kestrun_broadcaster_core::core
