#pragma once
// The error of a radio backend call. The client sorts every failure into one of
// three kinds and never retries or logs; the core decides what it means
// (`api::CoreError::from`, which finds `to_core_error` below).

#include "api/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace kestrun_broadcaster_core::backend {

struct ApiError {
  // The request could not be sent or no reply head arrived. The text is the
  // transport failure without the request URL.
  struct Net {
    std::string text;
    bool operator==(const Net&) const = default;
  };
  // The backend answered outside the operation's success range. `code` and
  // `detail` come from the error reply body; absent when it had no such field
  // or could not be read.
  struct Status {
    std::uint16_t status = 0;
    std::optional<std::string> code;
    std::optional<std::string> detail;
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
                              std::optional<std::string> detail = std::nullopt) {
    return ApiError{Status{status, std::move(code), std::move(detail)}};
  }
  static ApiError bad_reply(std::string text) { return ApiError{BadReply{std::move(text)}}; }

  const Net* as_net() const { return std::get_if<Net>(&kind); }
  const Status* as_status() const { return std::get_if<Status>(&kind); }
  const BadReply* as_bad_reply() const { return std::get_if<BadReply>(&kind); }

  // "HTTP 409 channel_not_found: no such channel", "unexpected reply: ...", or
  // the transport text as it is.
  std::string display() const;

  bool operator==(const ApiError&) const = default;
};

// How a failed backend call is reported to the core's callers. Never fails: an
// unknown status or code becomes `Backend` with the best text available.
api::CoreError to_core_error(ApiError error);

}  // namespace kestrun_broadcaster_core::backend
