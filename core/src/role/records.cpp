#include "role/records.hpp"

namespace kestrun_broadcaster_core::role {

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
