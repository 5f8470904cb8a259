#pragma once
// The records of the control files: the request another program drops into
// the "control" directory and the result the core writes back. Pure parsing
// and writing, no file system, so the parsing library (and its fuzzers) can
// carry it.

#include "api/error.hpp"
#include "json/json.hpp"
#include "util/result.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kestrun_broadcaster_core::control {

struct GoOnAir {
  bool operator==(const GoOnAir&) const = default;
};
struct LocalStop {
  bool operator==(const LocalStop&) const = default;
};
struct Logout {
  bool operator==(const Logout&) const = default;
};
struct SetChannel {
  std::string slug;
  bool operator==(const SetChannel&) const = default;
};

// In this order: "go_on_air", "local_stop", "logout", "set_channel".
using ControlCommand = std::variant<GoOnAir, LocalStop, Logout, SetChannel>;

struct ControlRequest {
  std::string id;
  ControlCommand command;
  bool operator==(const ControlRequest&) const = default;
};

inline constexpr auto json_record(const ControlRequest*) {
  using R = ControlRequest;
  return json::record<R>("ControlRequest", json::field("id", &R::id), json::field("command", &R::command));
}

// What a result file holds.
struct ControlResult {
  bool ok = false;
  std::optional<api::CoreError> error;
};

inline constexpr auto json_record(const ControlResult*) {
  using R = ControlResult;
  return json::record<R>("ControlResult", json::field("ok", &R::ok), json::field("error", &R::error));
}

// The command's debug form for log fields: "GoOnAir", "LocalStop", "Logout",
// "SetChannel { slug: \"...\" }", the slug cut as every outside value in a
// log line is.
std::string debug_form(const ControlCommand& command);

// One request as JSON (white space may follow it, nothing else). The error
// text is the reader's, with its position.
util::Result<ControlRequest, std::string> parse_request(std::string_view text);

// The result object, compact: {"ok":true,"error":null} or
// {"ok":false,"error":{...}}.
std::string result_json(const util::Result<void, api::CoreError>& outcome);

}  // namespace kestrun_broadcaster_core::control

namespace kestrun_broadcaster_core::json {

// "go_on_air", "local_stop" and "logout" as their bare name or as {"name":null};
// "set_channel" only as {"set_channel":{"slug":"..."}} or
// {"set_channel":["..."]}. Names are exact.
template <>
struct Codec<control::ControlCommand> {
  static Status read(const Reader& r, const Value& v, control::ControlCommand& out);
  static void write(Writer& w, const control::ControlCommand& c);
};

}  // namespace kestrun_broadcaster_core::json
