// Feeds arbitrary bytes to the readers of outside input: records read from
// files, from the window and from the radio backend's replies, control
// requests and the now-playing decoder.
#include "api/profile.hpp"
#include "api/status.hpp"
#include "backend/records_reply.hpp"
#include "control/request.hpp"
#include "http/api_error.hpp"
#include "json/json.hpp"
#include "title/decode.hpp"
#include "util/text.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace api = kestrun_broadcaster_core::api;
namespace backend = kestrun_broadcaster_core::backend;
namespace json = kestrun_broadcaster_core::json;
namespace control = kestrun_broadcaster_core::control;
namespace http = kestrun_broadcaster_core::http;
namespace title = kestrun_broadcaster_core::title;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto profile = json::from_text<api::ServerProfile>(text)) {
    // What was read writes out to a text that reads back to the same profile.
    auto again = json::from_text<api::ServerProfile>(json::to_text(*profile));
    if (!again || !(*again == *profile)) std::abort();
  }
  if (auto doc = json::parse(text)) (void)json::from_value<api::ServerProfile>(doc->root());
  (void)json::from_text<api::LoudnessStatus>(text);

  if (auto hb = json::from_text<backend::HeartbeatReply>(text)) {
    // An accepted desired state never holds a gain that would be saved as null.
    if (hb->desired && !std::isfinite(hb->desired->gain_db)) std::abort();
  }
  (void)json::from_text<backend::DeviceConfig>(text);
  (void)json::from_text<backend::LoginReply>(text);
  (void)json::from_text<backend::GoOnAirReply>(text);
  (void)json::from_text<backend::ChannelReply>(text);
  (void)json::from_text<backend::DesiredReply>(text);
  (void)json::from_text<http::ErrorBody>(text);
  (void)control::parse_request(text);

  const std::string decoded = title::decode_now_playing(text, size % 2 == 1);
  bool valid = true;
  kestrun_broadcaster_core::util::decode_utf8_lossy(decoded, &valid);
  if (!valid) std::abort();  // the decoder always yields UTF-8
  (void)title::clean_title(decoded);
  return 0;
}
