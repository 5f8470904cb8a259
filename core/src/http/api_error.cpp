/*
 * Turns failed HTTP calls into readable text and reads the error record a server may send in its
 * reply.
 */
#include "http/api_error.hpp"

namespace kestrun_broadcaster_core {
namespace http {

std::string ApiError::display() const {
  if (const auto* n = as_net()) return n->text;
  if (const auto* b = as_bad_reply()) return "unexpected reply: " + b->text;
  const auto& s = std::get<Status>(kind);
  // With both optional parts the result looks like "HTTP 404 code: detail".
  std::string text = "HTTP " + std::to_string(s.status);
  if (s.code) text += " " + *s.code;
  if (s.detail) text += ": " + *s.detail;
  return text;
}

ErrorBody read_error_body(std::string_view body) {
  auto record = json::from_text<ErrorBody>(body);
  // An unparsable body yields a default record, not a failure.
  if (!record) return ErrorBody{};
  return std::move(record).value();
}

}  // namespace http

// Built once here, inside the parsing library.
namespace json {

template struct Codec<http::ErrorBody>;

}  // namespace json
}  // namespace kestrun_broadcaster_core
