#include "backend/records_reply.hpp"

namespace kestrun_broadcaster_core {
namespace backend {

bool Ownership::grants(std::string_view device_id) const {
  if (device_id.empty() || !on_air_device || *on_air_device != device_id) return false;
  if (!transition) return true;
  const auto state = transition->state;
  if (state != api::TransitionState::Requested && state != api::TransitionState::Released) return true;
  // A handover under way that involves this device leaves the air undecided.
  const bool named = transition->from_device == device_id || transition->to_device == device_id;
  return !named;
}

std::optional<std::string> identifier_fault(const LoginReply& reply) {
  if (reply.device_id) {
    if (auto f = identifier_fault(*reply.device_id, "device_id")) return f;
  }
  if (reply.radio) return identifier_fault(reply.radio->codename, "radio.codename");
  return std::nullopt;
}

}  // namespace backend

// Built once here, inside the parsing library.
namespace json {

template struct Codec<backend::LoginReply>;
template struct Codec<backend::ChannelReply>;
template struct Codec<backend::DesiredReply>;
template struct Codec<backend::OwnershipTransition>;
template struct Codec<backend::Ownership>;
template struct Codec<backend::GoOnAirReply>;
template struct Codec<backend::Command>;
template struct Codec<backend::HeartbeatReply>;

}  // namespace json
}  // namespace kestrun_broadcaster_core
