#include "api/radio.hpp"

namespace kestrun_broadcaster_core::api {

bool is_mp3_format(std::string_view format) {
  if (format.size() != 3) return false;
  constexpr std::string_view mp3 = "mp3";
  for (std::size_t i = 0; i < 3; ++i) {
    char c = format[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != mp3[i]) return false;
  }
  return true;
}

StreamInfo StreamInfo::from(const backend::StreamWire& wire) {
  return StreamInfo{
      .id = wire.id,
      .name = wire.name,
      .mount = wire.mount,
      .bitrate = wire.bitrate,
      .format = wire.format,
      // The backend may allow a stream this device cannot encode.
      .supported = wire.supported && is_mp3_format(wire.format),
  };
}

std::vector<StreamInfo> StreamInfo::from_list(const std::vector<backend::StreamWire>& wires) {
  std::vector<StreamInfo> out;
  out.reserve(wires.size());
  for (const auto& w : wires) out.push_back(from(w));
  return out;
}

}  // namespace kestrun_broadcaster_core::api

namespace kestrun_broadcaster_core::json {

void Codec<api::StreamInfo>::write(Writer& w, const api::StreamInfo& s) {
  w.begin_object();
  w.key("id");
  w.int64(s.id);
  w.key("name");
  w.string(s.name);
  w.key("mount");
  w.string(s.mount);
  w.key("bitrate");
  w.uint64(s.bitrate);
  w.key("format");
  w.string(s.format);
  w.key("supported");
  w.boolean(s.supported);
  w.end_object();
}

void Codec<api::TransitionStatus>::write(Writer& w, const api::TransitionStatus& t) {
  w.begin_object();
  w.key("id");
  w.string(t.id);
  w.key("state");
  json::write(w, t.state);
  // The backend and "state.json" spell it `your_part`; the window `yourPart`.
  w.key("yourPart");
  json::write(w, t.your_part);
  w.end_object();
}

}  // namespace kestrun_broadcaster_core::json
