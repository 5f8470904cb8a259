/*
 * Copies output status and levels into the records a heartbeat carries, and instantiates the JSON
 * codecs for the request bodies.
 */
#include "backend/records_request.hpp"

namespace kestrun_broadcaster_core {
namespace backend {

// Filled by position, so the order must follow the struct's fields; swapping `error` and `since`
// would still compile.
SinkWire SinkWire::from(const api::SinkStatus& status) {
  return SinkWire{status.stream_id, status.target, status.state, status.error, status.since};
}

// Positional too: RMS comes before peak, and both are float pairs.
LevelsWire LevelsWire::from(const api::Levels& levels) {
  return LevelsWire{levels.rms_db, levels.peak_db, levels.gain_reduction_db};
}

}  // namespace backend

// Built once here, inside the parsing library.
namespace json {

template struct Codec<backend::LoginRequest>;
template struct Codec<backend::GoOnAirRequest>;
template struct Codec<backend::ChannelRequest>;
template struct Codec<backend::DesiredRequest>;
template struct Codec<backend::InputWire>;
template struct Codec<backend::SinkWire>;
template struct Codec<backend::LevelsWire>;
template struct Codec<backend::HeartbeatRequest>;

}  // namespace json
}  // namespace kestrun_broadcaster_core
