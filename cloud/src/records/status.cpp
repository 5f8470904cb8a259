/*
 * Gives a cloud error its code, log text and JSON, and a cloud status its JSON.
 */
#include "records/status.hpp"

#include <array>

namespace kestrun_broadcaster_cloud {
namespace {

// Indexed by the numeric value of Kind, so the order must follow the enum: Kind::Storage is 9 and
// picks "storage". A missing last entry would still compile, as an empty code.
constexpr std::array<std::string_view, CloudError::kKindCount> kCodes = {
    "not_standalone", "already_linked",      "link_expired", "link_denied", "cloud_unavailable", "rate_limited",
    "unlink_offline", "backend_unreachable", "backend",      "storage",     "stopped",
};

}  // namespace

std::string_view CloudError::code_of(Kind k) { return kCodes[static_cast<std::size_t>(k)]; }

std::string CloudError::display() const {
  std::string out(code());
  if (detail_) {
    out += ": ";
    out += *detail_;
  }
  return out;
}

std::string CloudError::to_json() const { return kestrun_broadcaster_core::json::to_text(*this); }

std::string CloudStatus::to_json() const { return kestrun_broadcaster_core::json::to_text(*this); }

}  // namespace kestrun_broadcaster_cloud
