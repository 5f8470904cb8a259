#include "backend/records_stream.hpp"

namespace kestrun_broadcaster_core::backend {

std::string default_format() { return "mp3"; }

api::StreamInfo to_stream_info(const StreamWire& wire) {
  return api::StreamInfo{
      .id = wire.id,
      .name = wire.name,
      .mount = wire.mount,
      .bitrate = wire.bitrate,
      .format = wire.format,
      // The backend may allow a stream this device cannot encode.
      .supported = wire.supported && api::is_mp3_format(wire.format),
  };
}

}  // namespace kestrun_broadcaster_core::backend
