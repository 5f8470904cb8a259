#pragma once
// The client of the cloud dashboard API: four POST calls under
// "{base URL}/api/v3/broadcaster/cloud/", each one request with no retry and
// no log line of its own, whose outcome is the reply record or an `ApiError`.
//
// Every call returns at once with a `Pending` reply; the request runs on the
// client's own "cloud-http" thread (one connection pool, "h2" offered before
// "http/1.1"), so the link's single-threaded run time awaits it
// (`Pending<T>::settle(co_await runtime::async_recv(p.receiver()))`) and
// meanwhile stays free. The link makes one call at a time.
//
// Trust: the built-in roots, the system store and the extra CA file, nothing
// else. The bearer token and the device code are arguments of each call,
// never stored; the token travels as a sensitive header, which HTTP/2 header
// compression never indexes. Plain http is spoken only to this computer: a
// base URL with the http scheme and any other host fails every call before
// anything is sent.

#include "http/transfers.hpp"
#include "payload/payload.hpp"
#include "records/wire.hpp"
#include "runtime/oneshot.hpp"
#include "util/result.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace kestrun_broadcaster_cloud::client {

template <typename T>
using CallResult = kestrun_broadcaster_core::util::Result<T, ApiError>;

inline constexpr std::string_view kApiPath = "/api/v3/broadcaster/cloud/";
inline constexpr std::chrono::milliseconds kConnectLimit{8'000};
inline constexpr std::chrono::milliseconds kRequestLimit{15'000};
inline constexpr std::chrono::seconds kIdleLimit{50};
inline constexpr std::string_view kPlainHttpRefused = "plain http is allowed only to this computer";
// A link reply whose token holds a control character, is empty or is longer
// than `kMaxTokenBytes`: it is neither stored nor sent.
inline constexpr std::string_view kUnusableToken = "the backend sent a token that cannot be used";
// Longer than any real token or device id. What the link keeps of a link
// reply ("cloud-secrets.json", "cloud.json") stays far below what the files'
// readers accept: a reply with a longer one is a bad reply.
inline constexpr std::size_t kMaxTokenBytes = 8 * 1024;
inline constexpr std::size_t kDeviceIdChars = 256;

// A call under way. Dropping it abandons the reply, never the request.
template <typename T>
class Pending {
public:
  using Receiver = kestrun_broadcaster_core::runtime::OneshotReceiver<CallResult<T>>;
  explicit Pending(Receiver rx) : rx_(std::move(rx)) {}

  Receiver& receiver() { return rx_; }

  // Blocks the calling thread until the reply; never on a run-time worker.
  CallResult<T> wait() { return settle(rx_.recv()); }

  // The call's result from what its receiver gave: a client dropped while the
  // call was under way ends it as a transport failure.
  static CallResult<T> settle(
      kestrun_broadcaster_core::util::Result<CallResult<T>, kestrun_broadcaster_core::runtime::RecvError> received) {
    if (received) return std::move(received).value();
    return kestrun_broadcaster_core::util::err(ApiError::net("error sending request: the cloud client has stopped"));
  }

private:
  Receiver rx_;
};

// A transport failure as `ApiError::Net`: the HTTP client's text, without the URL.
ApiError net_err(const kestrun_broadcaster_core::http::Reply& reply);
// A reply outside the success range as `ApiError::Status`: its status, then
// Retry-After (read before the body), then the body's code and detail when
// the whole body is an `ErrorBody`. The code and detail come as one line of
// at most 80 and 120 characters, with each of `secrets` (what the call
// carried: its token, the device code) as "[redacted]".
ApiError status_error(const kestrun_broadcaster_core::http::Reply& reply,
                      std::initializer_list<std::string_view> secrets = {});
// Nothing when a reply head came with a status of 200 to 299 (the body is the
// caller's to read); otherwise `net_err` or `status_error`.
kestrun_broadcaster_core::util::Result<void, ApiError> exec(const kestrun_broadcaster_core::http::Reply& reply,
                                                            std::initializer_list<std::string_view> secrets = {});

class CloudClient {
public:
  // Reads the system trust store and the extra CA file ("extra CA {}: {}",
  // "extra CA {}: no certificate found"); a user agent with a control
  // character fails with "http client: {}". The base is `base_url` trimmed of
  // white space and of every trailing "/", followed by the API path; nothing
  // else about it is tested here.
  static kestrun_broadcaster_core::util::Result<CloudClient, std::string> create(
      std::string_view base_url, std::string_view user_agent, const std::optional<std::filesystem::path>& extra_ca);

  // Every call's URL is this followed by the endpoint's path.
  const std::string& base() const { return base_; }

  // "link/start/": any 2xx reads the body as `LinkStart`.
  Pending<LinkStart> link_start(const LinkStartRequest& request) const;
  // "link/poll/": 200 reads `Linked`; 202 is "still pending" (none) without
  // reading the body; every other status, other 2xx included, is a status error.
  Pending<std::optional<Linked>> link_poll(std::string_view device_code) const;
  // "heartbeat/" with the bearer token and the body sent compact, unchanged.
  Pending<HeartbeatReply> heartbeat(std::string_view token, const payload::Json& body) const;
  // "unlink/" with the bearer token and no body; any 2xx and 401 are done.
  Pending<void> unlink(std::string_view token) const;

private:
  CloudClient(kestrun_broadcaster_core::http::Transfers transfers, std::string base, bool plain_refused)
      : transfers_(std::move(transfers)), base_(std::move(base)), plain_refused_(plain_refused) {}

  template <typename T, typename F>
  Pending<T> send(std::string_view endpoint, std::optional<std::string_view> token, std::optional<std::string> body,
                  F read) const;

  kestrun_broadcaster_core::http::Transfers transfers_;
  std::string base_;
  bool plain_refused_ = false;  // http to a host other than this computer
};

}  // namespace kestrun_broadcaster_cloud::client
