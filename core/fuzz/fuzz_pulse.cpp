// Feeds arbitrary bytes to the sound server's reply decoders: the first byte
// chooses the decoder, the second the protocol version, the rest is the
// reply. Nothing may crash, and whatever decodes must hold what the protocol
// allows (at most 32 channels, property texts that are valid UTF-8).
#include "audio/pulse_proto.hpp"
#include "util/text.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>

namespace pulse = kestrun_broadcaster_core::audio::pulse;
namespace util = kestrun_broadcaster_core::util;

namespace {

// Checks one property list as decoded. A key without a usable text is allowed, so `prop` may
// return nothing; a text it does return must be non-empty, valid UTF-8.
void check_props(const pulse::Proplist& props) {
  for (const auto& [key, value] : props) {
    if (key.empty()) std::abort();
    if (auto text = pulse::prop(props, key); text && (text->empty() || !util::is_valid_utf8(*text))) std::abort();
  }
  // An identity equal to `kOwnName` must never come back, whatever the properties say; no identity
  // at all is fine.
  if (auto id = pulse::app_identity(props); id && *id == pulse::kOwnName) std::abort();
}

void check_map(const std::vector<std::uint8_t>& map) {
  if (map.size() > 32) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Both selector bytes must exist before they are read; exactly two bytes give an empty reply,
  // which is a case worth running.
  if (size < 2) return 0;
  const std::uint8_t which = data[0] % 8;
  // Gives versions 0 to 39, so fields that depend on the version are tried both present and
  // absent.
  const auto version = static_cast<std::uint16_t>(data[1] % 40);
  const std::span<const std::uint8_t> body(data + 2, size - 2);
  switch (which) {
    case 0:
      // `head->body` is checked as an offset into the reply: equal to the size means nothing
      // follows the head, larger would point past the end.
      if (auto head = pulse::read_reply_head(body); head && head->body > body.size()) std::abort();
      break;
    case 1:
      (void)pulse::decode_auth_reply(body);
      (void)pulse::decode_client_name_reply(body, version);
      (void)pulse::packet_length(body);
      break;
    case 2:
      if (auto s = pulse::decode_server_info(body, version)) check_map(s->channel_map);
      break;
    case 3:
      if (auto sinks = pulse::decode_sinks(body, version)) {
        for (const auto& s : *sinks) {
          check_map(s.channel_map);
          check_props(s.proplist);
          if (!util::is_valid_utf8(pulse::label(s.description, s.name))) std::abort();
        }
      }
      break;
    case 4:
      if (auto sources = pulse::decode_sources(body, version)) {
        for (const auto& s : *sources) {
          check_map(s.channel_map);
          check_props(s.proplist);
        }
      }
      break;
    case 5:
      if (auto inputs = pulse::decode_sink_inputs(body, version)) {
        pulse::PaState state;
        for (const auto& s : *inputs) check_props(s.proplist);
        // The property checks come first because this moves the list out of `inputs`.
        state.sink_inputs = std::move(inputs).value();
        // Asking with our own name must leave no stream to offer, whatever list was decoded.
        if (!state.app_streams(pulse::kOwnName).empty()) std::abort();
      }
      break;
    case 6:
      if (auto clients = pulse::decode_clients(body, version)) {
        for (const auto& c : *clients) check_props(c.proplist);
      }
      break;
    // Value 7 repeats two decoders for crashes alone, without checking their results.
    default:
      (void)pulse::decode_sinks(body, version);
      (void)pulse::decode_sources(body, version);
      break;
  }
  return 0;
}
