#include "records/wire.hpp"

#include <limits>

namespace kestrun_broadcaster_cloud::client {

ErrorBody read_error_body(std::string_view body) {
  auto record = read_reply<ErrorBody>(body);
  if (!record) return ErrorBody{};
  return std::move(record).value();
}

std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7e)) return std::nullopt;
  }
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (seconds > (kMax - digit) / 10) return std::nullopt;
    seconds = seconds * 10 + digit;
  }
  return seconds;
}

std::string ApiError::display() const {
  if (const auto* n = as_net()) return n->text;
  if (const auto* b = as_bad_reply()) return "unexpected reply: " + b->text;
  const auto& s = *as_status();
  std::string text = "HTTP " + std::to_string(s.status);
  if (s.code) text += " " + *s.code;
  if (s.detail) text += ": " + *s.detail;
  return text;
}

}  // namespace kestrun_broadcaster_cloud::client
