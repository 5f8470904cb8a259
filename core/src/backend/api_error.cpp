#include "backend/api_error.hpp"

namespace kestrun_broadcaster_core::backend {

std::string ApiError::display() const {
  if (const auto* n = as_net()) return n->text;
  if (const auto* b = as_bad_reply()) return "unexpected reply: " + b->text;
  const auto& s = std::get<Status>(kind);
  std::string out = "HTTP " + std::to_string(s.status);
  if (s.code) out += " " + *s.code;
  if (s.detail) out += ": " + *s.detail;
  return out;
}

}  // namespace kestrun_broadcaster_core::backend
