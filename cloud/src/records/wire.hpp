#pragma once
// The cloud dashboard API on the wire: the request and reply records of
// "link/start/", "link/poll/", "heartbeat/" and "unlink/", the error of every
// call (the HTTP clients' shared one), and the reading of a reply's Retry-After field. Parsing code: the
// replies come from the network.
//
// Replies are read strictly: one JSON value with nothing but blanks around
// it, unknown keys skipped, a known key given twice refused, null refused for
// a key that has a default, and any failure inside a nested record or list
// fails the whole reply. Numbers are taken as they come, integer or
// fractional, without a range test; the link bounds them.

#include "http/api_error.hpp"
#include "json/codec.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrun_broadcaster_cloud::client {

namespace wire_json = kestrun_broadcaster_core::json;

// ---- requests ---------------------------------------------------------------------

struct LinkStartRequest {
  std::string device_name;
  std::string os;
  std::string app_version;
  bool operator==(const LinkStartRequest&) const = default;
};

inline constexpr auto json_record(const LinkStartRequest*) {
  using R = LinkStartRequest;
  return wire_json::record<R>("LinkStartRequest", wire_json::field("device_name", &R::device_name),
                              wire_json::field("os", &R::os), wire_json::field("app_version", &R::app_version));
}

struct LinkPollRequest {
  std::string device_code;
  bool operator==(const LinkPollRequest&) const = default;
};

inline constexpr auto json_record(const LinkPollRequest*) {
  using R = LinkPollRequest;
  return wire_json::record<R>("LinkPollRequest", wire_json::field("device_code", &R::device_code));
}

// ---- replies ----------------------------------------------------------------------

struct LinkStart {
  std::string device_code;
  std::string user_code;
  std::string verification_url;
  std::optional<std::string> verification_url_complete;
  double expires_in = 900;  // seconds until the device code expires
  double interval = 5;      // seconds between two polls
  bool operator==(const LinkStart&) const = default;
};

inline constexpr auto json_record(const LinkStart*) {
  using R = LinkStart;
  return wire_json::record<R>("LinkStart", wire_json::field("device_code", &R::device_code),
                              wire_json::field("user_code", &R::user_code),
                              wire_json::field("verification_url", &R::verification_url),
                              wire_json::field("verification_url_complete", &R::verification_url_complete),
                              wire_json::field("expires_in", &R::expires_in, wire_json::kDefault),
                              wire_json::field("interval", &R::interval, wire_json::kDefault));
}

struct Account {
  std::optional<std::string> email;
  bool operator==(const Account&) const = default;
};

inline constexpr auto json_record(const Account*) {
  using R = Account;
  return wire_json::record<R>("Account", wire_json::field("email", &R::email));
}

// The reply 200 of "link/poll/".
struct Linked {
  std::string device_id;
  std::string token;  // the bearer token of "heartbeat/" and "unlink/": never logged
  Account account;    // missing: an account without email; null is refused
  bool operator==(const Linked&) const = default;
};

inline constexpr auto json_record(const Linked*) {
  using R = Linked;
  return wire_json::record<R>("Linked", wire_json::field("device_id", &R::device_id),
                              wire_json::field("token", &R::token),
                              wire_json::field("account", &R::account, wire_json::kDefault));
}

struct Command {
  std::string id;
  std::string type;  // what it asks for is the link's to decide
  bool operator==(const Command&) const = default;
};

inline constexpr auto json_record(const Command*) {
  using R = Command;
  return wire_json::record<R>("Command", wire_json::field("id", &R::id), wire_json::field("type", &R::type));
}

struct HeartbeatReply {
  std::vector<Command> commands;  // in the server's order
  std::optional<double> next_heartbeat_s;
  std::optional<std::string> server_time;
  bool operator==(const HeartbeatReply&) const = default;
};

inline constexpr auto json_record(const HeartbeatReply*) {
  using R = HeartbeatReply;
  return wire_json::record<R>("HeartbeatReply", wire_json::field("commands", &R::commands, wire_json::kDefault),
                              wire_json::field("next_heartbeat_s", &R::next_heartbeat_s),
                              wire_json::field("server_time", &R::server_time));
}

// A reply body as the record `T` by the rules above; the reader's text on failure.
template <typename T>
kestrun_broadcaster_core::util::Result<T, std::string> read_reply(std::string_view body) {
  auto record = wire_json::from_text<T>(body);
  if (!record) return kestrun_broadcaster_core::util::err(record.error().to_string());
  return std::move(record).value();
}

// The Retry-After field as whole seconds: only visible ASCII and tabs, and
// after trimming blanks at both ends an optional "+" and decimal digits that
// fit in 64 bits. Anything else (an HTTP date, a negative or fractional
// number, an empty value) is no value.
std::optional<std::uint64_t> parse_retry_after(std::string_view value);

// ---- the error of a call ----------------------------------------------------------

// One error for both HTTP clients; a Status here carries the reply's
// Retry-After seconds when it had a readable one.
using ApiError = kestrun_broadcaster_core::http::ApiError;
// An error reply's code and detail (`read_error_body`: both absent for a body
// that is not one).
using ErrorBody = kestrun_broadcaster_core::http::ErrorBody;
using kestrun_broadcaster_core::http::read_error_body;

}  // namespace kestrun_broadcaster_cloud::client
