#pragma once
// The error of a call to an HTTP API, shared by the radio backend's client
// and the cloud dashboard's: every failure sorted into one of three kinds,
// and the error record a reply body may hold. Parsing code: built into the
// parsing library, as the bodies come from the network. Each client decides
// what an error means for its callers (backend/api_error.hpp for the core,
// the link's own reading for the cloud).

#include "json/codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kestrun_broadcaster_core::http {

struct ApiError {
  // The request could not be sent or no reply head arrived: the transport
  // failure's text, never holding the request URL.
  struct Net {
    std::string text;
    bool operator==(const Net&) const = default;
  };
  // A status outside the call's success range. `code` and `detail` come from
  // the error reply body; absent when it had no such field or could not be
  // read.
  struct Status {
    std::uint16_t status = 0;
    std::optional<std::string> code;
    std::optional<std::string> detail;
    // Whole seconds from the Retry-After field: the least wait before the
    // next attempt. Only the cloud client reads the field; the radio
    // backend's client leaves it absent.
    std::optional<std::uint64_t> retry_after;
    bool operator==(const Status&) const = default;
  };
  // A success status whose body could not be read or decoded.
  struct BadReply {
    std::string text;
    bool operator==(const BadReply&) const = default;
  };

  std::variant<Net, Status, BadReply> kind;

  static ApiError net(std::string text) { return ApiError{Net{std::move(text)}}; }
  static ApiError http_status(std::uint16_t status, std::optional<std::string> code = std::nullopt,
                              std::optional<std::string> detail = std::nullopt,
                              std::optional<std::uint64_t> retry_after = std::nullopt) {
    return ApiError{Status{status, std::move(code), std::move(detail), retry_after}};
  }
  static ApiError bad_reply(std::string text) { return ApiError{BadReply{std::move(text)}}; }

  const Net* as_net() const { return std::get_if<Net>(&kind); }
  const Status* as_status() const { return std::get_if<Status>(&kind); }
  const BadReply* as_bad_reply() const { return std::get_if<BadReply>(&kind); }

  // Net: its text; Status: "HTTP {status}", then " {code}" when there is a
  // code (even an empty one), then ": {detail}" when there is a detail
  // ("HTTP 409 channel_not_found: no such channel"); BadReply: "unexpected
  // reply: {text}".
  std::string display() const;

  bool operator==(const ApiError&) const = default;
};

// What an error reply may say about itself.
struct ErrorBody {
  std::optional<std::string> code;  // "invalid_token", "device_revoked", ...
  std::optional<std::string> detail;
  bool operator==(const ErrorBody&) const = default;
};

inline constexpr auto json_record(const ErrorBody*) {
  using R = ErrorBody;
  return json::record<R>("ErrorBody", json::field("code", &R::code), json::field("detail", &R::detail));
}

// An error reply's code and detail: both absent for a body that is not a
// whole, readable `ErrorBody`. Never fails.
ErrorBody read_error_body(std::string_view body);

}  // namespace kestrun_broadcaster_core::http
