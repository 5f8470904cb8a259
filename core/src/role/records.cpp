#include "role/records.hpp"

#include "json/write.hpp"
#include "util/text.hpp"

#include <type_traits>

namespace kestrun_broadcaster_core::role {

std::string to_string(const Action& action) {
  return std::visit(
      [](const auto& a) -> std::string {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, Action::Persist>) return "Persist";
        else if constexpr (std::is_same_v<A, Action::StopSinks>) return "StopSinks";
        else if constexpr (std::is_same_v<A, Action::StartSinks>)
          return a.take ? "StartSinks(take=true)" : "StartSinks(take=false)";
        else if constexpr (std::is_same_v<A, Action::SetGain>) return "SetGain(" + json::format_f32(a.db) + ")";
        else if constexpr (std::is_same_v<A, Action::SetInput>) {
          if (!a.device) return "SetInput(default)";
          std::string out = "SetInput(";
          util::append_debug_quoted(out, *a.device);
          return out + ")";
        } else if constexpr (std::is_same_v<A, Action::Restart>) return "Restart";
        else if constexpr (std::is_same_v<A, Action::HeartbeatNow>) return "HeartbeatNow";
        else return "Notice(" + a.error.debug() + ")";
      },
      action.kind);
}

std::string to_string(const std::vector<Action>& actions) {
  std::string out;
  for (const Action& a : actions) {
    if (!out.empty()) out += ", ";
    out += to_string(a);
  }
  return out;
}

void write_role_fields(json::Writer& w, const RoleState& state) {
  json::Codec<RoleState>::write_fields(w, state);
}

json::Status read_role_fields(const json::Reader& r, const json::Value& keys, RoleState& out) {
  RoleState read;
  KB_TRY_VOID(json::read(r, keys, read));
  read.epoch = 0;
  out = std::move(read);
  return {};
}

}  // namespace kestrun_broadcaster_core::role
