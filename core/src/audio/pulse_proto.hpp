#pragma once
// The sound server's native protocol as bytes: packets and their tagged
// values, the requests the control connection sends and the decoding of the
// replies it reads, by protocol version. Pure: bytes in, records or an error
// text out, so it builds into the parsing library and can be fuzzed. The
// socket side lives in audio/pulse_control.hpp.
//
// Also here: the reading of property lists (`prop`, `label`, `lossy`), what
// counts as an application and which of its playback streams are tapped, all
// on a `PaState` value.

#include "util/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrun_broadcaster_core::audio::pulse {

// The newest protocol version this program speaks.
inline constexpr std::uint16_t kMaxVersion = 35;
inline constexpr std::uint32_t kInvalidIndex = 0xFFFFFFFFu;
// The cookie is always sent at this length: a shorter file is padded with
// zeros, a longer one cut, as the server reads exactly this many bytes.
inline constexpr std::size_t kCookieLength = 256;
// Packets larger than this are refused rather than buffered.
inline constexpr std::size_t kMaxPacket = 16u * 1024u * 1024u;
inline constexpr std::size_t kDescriptorLength = 20;
// The program's own name on the server: its connections and streams carry it.
inline constexpr std::string_view kOwnName = "Kestrun Broadcaster";

namespace command {
inline constexpr std::uint32_t Error = 0;
inline constexpr std::uint32_t Reply = 2;
inline constexpr std::uint32_t Auth = 8;
inline constexpr std::uint32_t SetClientName = 9;
inline constexpr std::uint32_t GetServerInfo = 20;
inline constexpr std::uint32_t GetSinkInfoList = 22;
inline constexpr std::uint32_t GetSourceInfo = 23;
inline constexpr std::uint32_t GetSourceInfoList = 24;
inline constexpr std::uint32_t GetClientInfoList = 28;
inline constexpr std::uint32_t GetSinkInputInfoList = 30;
// One past the last command the protocol defines.
inline constexpr std::uint32_t End = 105;
}  // namespace command

// Sample formats by their protocol numbers (only the ones this program names).
inline constexpr std::uint8_t kFormatFloat32Le = 5;

struct SampleSpec {
  std::uint8_t format = 0;
  std::uint8_t channels = 0;
  std::uint32_t rate = 0;
  bool operator==(const SampleSpec&) const = default;
};

// A property list as the server sends it: keys with raw byte values.
using Proplist = std::vector<std::pair<std::string, std::string>>;

struct ServerInfo {
  std::optional<std::string> server_name;
  std::optional<std::string> server_version;
  std::optional<std::string> user_name;
  std::optional<std::string> host_name;
  SampleSpec sample_spec;
  std::optional<std::string> default_sink_name;
  std::optional<std::string> default_source_name;
  std::uint32_t cookie = 0;
  std::vector<std::uint8_t> channel_map;  // empty before version 15
};

struct SinkInfo {
  std::uint32_t index = 0;
  std::string name;
  std::optional<std::string> description;
  SampleSpec sample_spec;
  std::vector<std::uint8_t> channel_map;
  std::optional<std::uint32_t> monitor_source;  // none: the sink has no monitor
  Proplist proplist;
};

struct SourceInfo {
  std::uint32_t index = 0;
  std::string name;
  std::optional<std::string> description;
  SampleSpec sample_spec;
  std::vector<std::uint8_t> channel_map;
  std::optional<std::uint32_t> monitor_of_sink;  // present: this is a sink's monitor
  Proplist proplist;
};

struct SinkInputInfo {
  std::uint32_t index = 0;
  std::optional<std::string> name;
  std::uint32_t client = kInvalidIndex;
  std::uint32_t sink = kInvalidIndex;
  SampleSpec sample_spec;
  std::vector<std::uint8_t> channel_map;
  Proplist proplist;
};

struct ClientInfo {
  std::uint32_t index = 0;
  std::optional<std::string> name;
  Proplist proplist;
};

// A playback stream of an application: (sink-input index, sink index). The
// same stream moved to another sink is another key.
struct StreamKey {
  std::uint32_t sink_input = 0;
  std::uint32_t sink = 0;
  bool operator==(const StreamKey&) const = default;
};

// One snapshot of the server, never updated in place.
struct PaState {
  ServerInfo server;
  std::vector<SinkInfo> sinks;
  std::vector<SourceInfo> sources;
  std::vector<SinkInputInfo> sink_inputs;
  std::vector<ClientInfo> clients;

  // A playback stream with that identity, or failing that a connected client.
  bool app_running(std::string_view app) const;
  // The keys of that application's playback streams, in the server's order.
  std::vector<StreamKey> app_streams(std::string_view app) const;
};

// One property's text: its bytes up to the first NUL, as UTF-8 with bad
// sequences replaced, trimmed; none when that leaves nothing.
std::optional<std::string> prop(const Proplist& props, std::string_view key);
// The description when there is one, else the name, as lossy UTF-8.
std::string label(const std::optional<std::string>& description, std::string_view name);
std::string lossy(std::string_view text);
// "application.name", else "application.process.binary"; the program's own
// name never counts.
std::optional<std::string> app_identity(const Proplist& props);

// Tagged values, written in the protocol's layout.
class TagWriter {
public:
  TagWriter& u32(std::uint32_t v);
  TagWriter& u8(std::uint8_t v);
  TagWriter& u64(std::uint64_t v);
  TagWriter& usec(std::uint64_t v);
  TagWriter& boolean(bool v);
  TagWriter& string(const std::optional<std::string>& s);
  TagWriter& arbitrary(std::span<const std::uint8_t> bytes);
  TagWriter& sample_spec(const SampleSpec& s);
  TagWriter& channel_map(std::span<const std::uint8_t> positions);
  TagWriter& cvolume(std::span<const std::uint32_t> volumes);
  TagWriter& volume(std::uint32_t v);
  TagWriter& proplist(const Proplist& props);
  TagWriter& format_info(std::uint8_t encoding, const Proplist& props);

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
  std::vector<std::uint8_t> bytes_;
};

// A whole control packet: the descriptor, then `payload`.
std::vector<std::uint8_t> frame_packet(std::span<const std::uint8_t> payload);
// The payload length a descriptor announces; an error for a packet that is
// not a control packet or is too large.
util::Result<std::size_t, std::string> packet_length(std::span<const std::uint8_t> descriptor);

// The requests of the control connection, each a payload.
std::vector<std::uint8_t> auth_request(std::span<const std::uint8_t> cookie);
std::vector<std::uint8_t> client_name_request(std::uint32_t seq);
std::vector<std::uint8_t> simple_request(std::uint32_t cmd, std::uint32_t seq);
std::vector<std::uint8_t> source_by_name_request(std::uint32_t seq, std::string_view name);

// The head of a reply packet; `body` is where its fields begin.
struct ReplyHead {
  std::uint32_t command = 0;
  std::uint32_t seq = 0;
  std::size_t body = 0;
};

// Reads the command and sequence. An unknown command, an ERROR (with the
// server's error code in the text) and any command but REPLY are errors.
util::Result<ReplyHead, std::string> read_reply_head(std::span<const std::uint8_t> payload);

// Reply bodies, by the negotiated protocol version. Anything left over or
// missing is an error.
util::Result<std::uint16_t, std::string> decode_auth_reply(std::span<const std::uint8_t> body);
util::Result<std::uint32_t, std::string> decode_client_name_reply(std::span<const std::uint8_t> body,
                                                                  std::uint16_t version);
util::Result<ServerInfo, std::string> decode_server_info(std::span<const std::uint8_t> body, std::uint16_t version);
util::Result<std::vector<SinkInfo>, std::string> decode_sinks(std::span<const std::uint8_t> body,
                                                              std::uint16_t version);
util::Result<std::vector<SourceInfo>, std::string> decode_sources(std::span<const std::uint8_t> body,
                                                                  std::uint16_t version);
util::Result<std::vector<SinkInputInfo>, std::string> decode_sink_inputs(std::span<const std::uint8_t> body,
                                                                         std::uint16_t version);
util::Result<std::vector<ClientInfo>, std::string> decode_clients(std::span<const std::uint8_t> body,
                                                                  std::uint16_t version);

// The text of a server error code.
std::string error_text(std::uint32_t code);

}  // namespace kestrun_broadcaster_core::audio::pulse
