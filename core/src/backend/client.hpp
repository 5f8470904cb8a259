#pragma once
// The device's link to the radio backend: seven calls under
// "{backend URL}/api/v3/broadcaster/", each one request with no retry and no
// log line, whose outcome is the reply record or an `ApiError`.
//
// Every call returns at once with a `Pending` reply. The requests run on one
// thread of the client's own ("backend-http"), which drives all transfers
// through one connection pool (HTTP/2 offered first, so calls to the backend
// share one connection) and answers each `Pending` when its transfer ends.
// So a task of the core's run time awaits the reply
// (`co_await runtime::async_recv(p.receiver())`, then `Pending::settle`)
// without ever blocking a worker; plain threads may `wait()`.
//
// Trust comes from the core's `TlsContext` alone: every TLS connection is
// verified against its store, never against the HTTP library's own CA file.
// The device token is an argument of each call and is never stored, logged
// or shown in an error.

#include "backend/api_error.hpp"
#include "backend/records.hpp"
#include "backend/records_reply.hpp"
#include "backend/records_request.hpp"
#include "http/transfers.hpp"
#include "icecast/tls.hpp"
#include "runtime/oneshot.hpp"
#include "util/result.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrun_broadcaster_core::backend {

template <typename T>
using CallResult = util::Result<T, ApiError>;

// Replies are read whole into memory up to this size; a larger one is not read.
inline constexpr std::size_t kMaxReplyBytes = http::kMaxReplyBytes;

// Longer than any real device token or source password. Both are kept in
// "secrets.json", which must stay far below what its reader accepts: a longer
// token is refused at log-in, and a configuration with a longer password is
// a bad reply.
inline constexpr std::size_t kMaxTokenBytes = 8 * 1024;
inline constexpr std::size_t kMaxSourcePasswordChars = 1000;

// A call under way. Dropping it abandons the reply, never the request.
template <typename T>
class Pending {
public:
  explicit Pending(runtime::OneshotReceiver<CallResult<T>> rx) : rx_(std::move(rx)) {}

  // For coroutines: `Pending<T>::settle(co_await runtime::async_recv(p.receiver()))`.
  runtime::OneshotReceiver<CallResult<T>>& receiver() { return rx_; }

  // Blocks the calling thread until the reply; never on a run-time worker.
  CallResult<T> wait() { return settle(rx_.recv()); }

  // The call's result from what its receiver gave: a client dropped while the
  // call was under way ends it as a transport failure.
  static CallResult<T> settle(util::Result<CallResult<T>, runtime::RecvError> received) {
    if (received) return std::move(received).value();
    return util::err(ApiError::net("error sending request: the backend client has stopped"));
  }

private:
  runtime::OneshotReceiver<CallResult<T>> rx_;
};

// Why every call fails when the backend address breaks the https rule.
inline constexpr std::string_view kHttpsRequired =
    "the backend address must use https (plain http only to this computer: localhost, 127.0.0.0/8 or ::1)";

class BackendClient {
public:
  // `base_url` is the backend URL (trimmed of white space); every trailing
  // "/" is removed before the API path is added. Fails with "http client: {}"
  // for a user agent holding a control character other than tab. A URL whose
  // scheme is not https is refused unless its host is this machine
  // ("localhost", 127.0.0.0/8, ::1), since the token and the log-in password
  // must never travel in the clear: the client is built all the same (a
  // stand-alone station needs no backend) and every call fails at once with
  // `ApiError::Net` `kHttpsRequired`, sending nothing. A URL that does not
  // parse is accepted; every call then fails with `ApiError::Net`.
  static util::Result<BackendClient, std::string> create(std::string_view base_url, std::string_view user_agent,
                                                        const icecast::tls::TlsContext& tls);

  // "{backend URL}/api/v3/broadcaster/"; every request URL is this followed by
  // the endpoint's path.
  const std::string& base() const { return base_; }
  // Whether the address breaks the https rule, so that every call fails.
  bool refused() const { return refused_; }

  // POST "login/", without a token. Any 401 reports the code "invalid_credentials";
  // a reply whose device id or radio codename `identifier_fault` refuses is a
  // bad reply.
  Pending<LoginReply> login(const LoginRequest& request) const;
  // GET "config/", with If-None-Match when a version is known, holds no
  // control character (`util::is_header_safe`) and is no longer than an
  // identifier may be. None: the configuration is unchanged (304). Only 200
  // and 304 succeed; a configuration with an identifier `identifier_fault`
  // refuses is a bad reply, as is a heartbeat or desired-state reply whose
  // desired input device is one.
  //
  // An error reply's code and detail come cleaned to one line of at most 80
  // and 120 characters, with the call's token or password as "[redacted]".
  Pending<std::optional<DeviceConfig>> config(std::string_view token,
                                              std::optional<std::string_view> known_version) const;
  Pending<HeartbeatReply> heartbeat(std::string_view token, const HeartbeatRequest& request) const;
  Pending<GoOnAirReply> go_on_air(std::string_view token) const;
  // Only the settings given get a key; `input_device` holding none asks for
  // the system default input.
  Pending<DesiredReply> set_desired(std::string_view token, std::optional<float> gain_db,
                                    std::optional<std::optional<std::string>> input_device) const;
  Pending<ChannelReply> set_channel(std::string_view token, std::string_view slug) const;
  // POST "logout/" without a body; a 401 counts as done (the token is dead either way).
  Pending<void> logout(std::string_view token) const;

private:
  BackendClient(http::Transfers transfers, std::string base, bool refused)
      : transfers_(std::move(transfers)), base_(std::move(base)), refused_(refused) {}

  http::Transfers transfers_;  // shared by copies; its thread ends with the last
  std::string base_;
  bool refused_ = false;  // the address breaks the https rule: nothing is sent
};

}  // namespace kestrun_broadcaster_core::backend
