/*
 * Builds the requests and decodes the replies of PulseAudio's native protocol, in which a one-byte
 * tag leads each value and integers are big-endian. The request builders write command and
 * sequence number first; read_reply_head checks the same head in an answer and returns the offset
 * where the decoders begin. These read fields strictly in wire order, some of them depending on
 * the negotiated version, so even unused fields must be consumed or the next tag check fails. The
 * property lists decoded this way also give the application names by which playback streams are
 * chosen.
 */
#include "audio/pulse_proto.hpp"

#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace kestrun_broadcaster_core::audio::pulse {

namespace {

namespace tag {
// Booleans and the null string consist of their tag alone; the other tags are followed by a
// payload.
constexpr std::uint8_t String = 't';
constexpr std::uint8_t StringNull = 'N';
constexpr std::uint8_t U32 = 'L';
constexpr std::uint8_t U8 = 'B';
constexpr std::uint8_t U64 = 'R';
constexpr std::uint8_t SampleSpec = 'a';
constexpr std::uint8_t Arbitrary = 'x';
constexpr std::uint8_t True = '1';
constexpr std::uint8_t False = '0';
constexpr std::uint8_t Usec = 'U';
constexpr std::uint8_t ChannelMap = 'm';
constexpr std::uint8_t CVolume = 'v';
constexpr std::uint8_t Proplist = 'P';
constexpr std::uint8_t Volume = 'V';
constexpr std::uint8_t FormatInfo = 'f';
}  // namespace tag

// A channel map or volume that announces more channels than this is treated as malformed.
constexpr std::uint8_t kChannelsMax = 32;
// The channel number that marks a packet as control traffic rather than audio.
constexpr std::uint32_t kControlChannel = 0xFFFFFFFFu;

void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// The caller must have checked that four bytes are there. Each byte is widened before the shift,
// since a value from 0x80 up, promoted to int and shifted by 24, would run into the sign bit.
std::uint32_t get_be32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

// Reads tagged values. The first failure sticks: later reads return empty
// values, and the decoder checks `failed()` once per record. Loops over a
// count read from the wire must stop at the first failure, so a forged count
// cannot keep them spinning.
class TagReader {
public:
  explicit TagReader(std::span<const std::uint8_t> data) : data_(data) {}

  // The text doubles as the failure flag, so fail must be given a non-empty text.
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  bool eof() const { return at_ >= data_.size(); }
  std::size_t position() const { return at_; }

  // The first reason is kept, because later ones would merely follow from it.
  void fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
  }

  // After a failure the result is 0, which looks like a real zero; failed() tells them apart.
  std::uint32_t u32() {
    if (!expect(tag::U32, "u32")) return 0;
    return raw32();
  }
  std::uint8_t u8() {
    if (!expect(tag::U8, "u8")) return 0;
    return raw8();
  }
  std::uint64_t usec() {
    if (!expect(tag::Usec, "usec")) return 0;
    return raw64();
  }
  std::uint32_t volume() {
    if (!expect(tag::Volume, "volume")) return 0;
    return raw32();
  }
  // The tag is the value itself. Two tags are valid, so expect, which tests for one, does not fit.
  bool boolean() {
    if (!have(1, "boolean")) return false;
    const std::uint8_t t = data_[at_];
    if (t != tag::True && t != tag::False) {
      bad_tag("boolean", t);
      return false;
    }
    ++at_;
    return t == tag::True;
  }
  // An empty result means either a null string on the wire or a failure; a caller that cares must
  // ask failed().
  std::optional<std::string> string() {
    if (!have(1, "string")) return std::nullopt;
    if (data_[at_] == tag::StringNull) {
      ++at_;
      return std::nullopt;
    }
    if (!expect(tag::String, "string")) return std::nullopt;
    const auto* begin = data_.data() + at_;
    const auto* end = data_.data() + data_.size();
    // The search stops at the end of the reply, so a missing terminator becomes an error instead
    // of a read beyond the data.
    const auto* nul = std::find(begin, end, std::uint8_t{0});
    if (nul == end) {
      fail(fmt::format("unterminated string at byte {}", at_));
      return std::nullopt;
    }
    std::string s(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(nul - begin));
    // Steps over the terminator as well: "abc" moves the position by 4.
    at_ += s.size() + 1;
    return s;
  }
  SampleSpec sample_spec() {
    SampleSpec s;
    if (!expect(tag::SampleSpec, "sample specification")) return s;
    // The three parts follow one tag without tags of their own, hence the raw reads.
    s.format = raw8();
    s.channels = raw8();
    s.rate = raw32();
    return s;
  }
  std::vector<std::uint8_t> channel_map() {
    std::vector<std::uint8_t> map;
    if (!expect(tag::ChannelMap, "channel map")) return map;
    const std::uint8_t n = raw8();
    if (n > kChannelsMax) {
      fail(fmt::format("channel map of {} channels", n));
      return map;
    }
    for (std::uint8_t i = 0; i < n && !failed(); ++i) map.push_back(raw8());
    return map;
  }
  // The volumes are not kept, but their bytes must be consumed: after the count come 4 for each
  // channel.
  void cvolume() {
    if (!expect(tag::CVolume, "volume")) return;
    const std::uint8_t n = raw8();
    if (n > kChannelsMax) {
      fail(fmt::format("volume of {} channels", n));
      return;
    }
    for (std::uint8_t i = 0; i < n && !failed(); ++i) raw32();
  }
  // Reads key, length and value until a null key ends the list. The length comes twice, once as a
  // tagged number and once inside the value, and both must agree.
  Proplist proplist() {
    Proplist props;
    if (!expect(tag::Proplist, "property list")) return props;
    for (;;) {
      auto key = string();
      // A null key is the regular end; a failed read leaves the loop here too, and the caller
      // notices it through failed().
      if (failed() || !key) break;
      if (key->empty()) {
        fail("empty property name");
        break;
      }
      const std::uint32_t length = u32();
      if (!expect(tag::Arbitrary, "property value")) break;
      const std::uint32_t again = raw32();
      if (failed()) break;
      if (again != length) {
        fail(fmt::format("property \"{}\" announces {} bytes, then {}", lossy(*key), length, again));
        break;
      }
      // Compared with what is left before the copy, so a length larger than the reply is refused
      // without allocating for it.
      if (!have(length, "property value")) break;
      // The value keeps all its bytes, including a text's terminating zero, which prop cuts off
      // later.
      props.emplace_back(std::move(*key), std::string(reinterpret_cast<const char*>(data_.data() + at_), length));
      at_ += length;
    }
    return props;
  }
  void format_info() {
    if (!expect(tag::FormatInfo, "format")) return;
    u8();
    proplist();
  }

private:
  bool have(std::size_t n, const char* what) {
    if (failed()) return false;
    // at_ never passes the end, so the subtraction cannot wrap, whereas at_ + n could for a huge
    // n.
    if (data_.size() - at_ < n) {
      fail(fmt::format("reply ends inside a {} at byte {}", what, at_));
      return false;
    }
    return true;
  }
  void bad_tag(const char* what, std::uint8_t t) { fail(fmt::format("expected a {} at byte {}, found tag {}", what, at_, t)); }
  // The position moves only past a matching tag, so the error names the byte that was wrong.
  bool expect(std::uint8_t t, const char* what) {
    if (!have(1, what)) return false;
    if (data_[at_] != t) {
      bad_tag(what, data_[at_]);
      return false;
    }
    ++at_;
    return true;
  }
  // The raw reads take untagged bytes and belong after a successful expect or inside a composite
  // value.
  std::uint8_t raw8() {
    if (!have(1, "value")) return 0;
    return data_[at_++];
  }
  std::uint32_t raw32() {
    if (!have(4, "value")) return 0;
    const std::uint32_t v = get_be32(data_.data() + at_);
    at_ += 4;
    return v;
  }
  std::uint64_t raw64() {
    // Two statements fix the order, high half first; within a single expression the order of the
    // two reads would be open.
    const std::uint64_t hi = raw32();
    const std::uint64_t lo = raw32();
    return (hi << 32) | lo;
  }

  std::span<const std::uint8_t> data_;
  std::size_t at_ = 0;
  std::string error_;
};

// Turns the wire's "no index" marker into an empty optional, so that it is never taken for a real
// device.
std::optional<std::uint32_t> index_or_none(std::uint32_t v) {
  if (v == kInvalidIndex) return std::nullopt;
  return v;
}

// The ports of a device (version 16 on): only skipped.
void skip_ports(TagReader& r, std::uint16_t version) {
  const std::uint32_t n = r.u32();
  for (std::uint32_t i = 0; i < n && !r.failed(); ++i) {
    r.string();
    r.string();
    r.u32();
    // A port carries one more number from version 24 and another string and number from version
    // 34. Leaving one out would shift all later reads.
    if (version >= 24) r.u32();
    if (version >= 34) {
      r.string();
      r.u32();
    }
  }
  r.string();  // the active port
}

void skip_formats(TagReader& r) {
  const std::uint8_t n = r.u8();
  // A device has to announce at least one format, so zero is an error rather than an empty list.
  if (!r.failed() && n < 1) r.fail("a device with no formats");
  for (std::uint8_t i = 0; i < n && !r.failed(); ++i) r.format_info();
}

// The wire carries no item count: records follow each other until the body ends, and an empty body
// is an empty list. One bad record discards the whole result, because the start of the next one is
// then unknown.
template <typename T, typename F>
util::Result<std::vector<T>, std::string> decode_list(std::span<const std::uint8_t> body, F&& one) {
  TagReader r(body);
  std::vector<T> out;
  while (!r.eof()) {
    T item = one(r);
    if (r.failed()) return util::err(r.error());
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

// An application that plays nothing at the moment still counts as running while one of its clients
// is connected.
bool PaState::app_running(std::string_view app) const {
  if (!app_streams(app).empty()) return true;
  // app_identity hides the program's own name, so no client could match; the answer is known
  // without walking them.
  if (app == kOwnName) return false;
  return std::any_of(clients.begin(), clients.end(), [&](const ClientInfo& c) {
    const auto id = app_identity(c.proplist);
    return id && *id == app;
  });
}

// An application may play several streams, on different sinks. The key pairs stream and sink, so a
// stream moved to another sink yields a different key.
std::vector<StreamKey> PaState::app_streams(std::string_view app) const {
  std::vector<StreamKey> keys;
  for (const SinkInputInfo& s : sink_inputs) {
    const auto id = app_identity(s.proplist);
    if (!id || *id != app) continue;
    keys.push_back(StreamKey{s.index, s.sink});
  }
  return keys;
}

// The first entry with the key decides, even if it is blank and a later duplicate is not. Text is
// cut at its first zero byte, so "Player" with its terminator gives "Player", and a value with
// nothing left after trimming counts as missing.
std::optional<std::string> prop(const Proplist& props, std::string_view key) {
  for (const auto& [k, v] : props) {
    if (k != key) continue;
    std::string_view bytes = v;
    if (const auto nul = bytes.find('\0'); nul != std::string_view::npos) bytes = bytes.substr(0, nul);
    std::string text = util::trim_unicode(util::to_utf8_lossy(bytes));
    if (text.empty()) return std::nullopt;
    return text;
  }
  return std::nullopt;
}

// An empty description is treated like a missing one and gives way to the name.
std::string label(const std::optional<std::string>& description, std::string_view name) {
  if (description && !description->empty()) return lossy(*description);
  return lossy(name);
}

std::string lossy(std::string_view text) { return util::to_utf8_lossy(text); }

// A blank application name counts as missing, so the binary's name is tried next. The own-name
// check comes after that fallback and thus covers both sources; it keeps the program's own streams
// out of the matches.
std::optional<std::string> app_identity(const Proplist& props) {
  auto id = prop(props, "application.name");
  if (!id) id = prop(props, "application.process.binary");
  if (id && *id == kOwnName) return std::nullopt;
  return id;
}

// The writers return the object for chaining, and the order of the calls is the order on the wire.
TagWriter& TagWriter::u32(std::uint32_t v) {
  bytes_.push_back(tag::U32);
  put_be32(bytes_, v);
  return *this;
}

TagWriter& TagWriter::u8(std::uint8_t v) {
  bytes_.push_back(tag::U8);
  bytes_.push_back(v);
  return *this;
}

// The value goes out as two big-endian halves, the high one first, matching TagReader::raw64.
TagWriter& TagWriter::u64(std::uint64_t v) {
  bytes_.push_back(tag::U64);
  put_be32(bytes_, static_cast<std::uint32_t>(v >> 32));
  put_be32(bytes_, static_cast<std::uint32_t>(v));
  return *this;
}

TagWriter& TagWriter::usec(std::uint64_t v) {
  bytes_.push_back(tag::Usec);
  put_be32(bytes_, static_cast<std::uint32_t>(v >> 32));
  put_be32(bytes_, static_cast<std::uint32_t>(v));
  return *this;
}

TagWriter& TagWriter::boolean(bool v) {
  bytes_.push_back(v ? tag::True : tag::False);
  return *this;
}

// Null and empty differ on the wire: null is one tag byte, empty is a tag and a zero. The text
// must not contain a zero byte, since a reader would end the string there.
TagWriter& TagWriter::string(const std::optional<std::string>& s) {
  if (!s) {
    bytes_.push_back(tag::StringNull);
    return *this;
  }
  bytes_.push_back(tag::String);
  bytes_.insert(bytes_.end(), s->begin(), s->end());
  bytes_.push_back(0);
  return *this;
}

TagWriter& TagWriter::arbitrary(std::span<const std::uint8_t> bytes) {
  bytes_.push_back(tag::Arbitrary);
  put_be32(bytes_, static_cast<std::uint32_t>(bytes.size()));
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

TagWriter& TagWriter::sample_spec(const SampleSpec& s) {
  bytes_.push_back(tag::SampleSpec);
  bytes_.push_back(s.format);
  bytes_.push_back(s.channels);
  put_be32(bytes_, s.rate);
  return *this;
}

// The count is written as one byte, so more than 255 positions would be cut; TagReader accepts at
// most 32.
TagWriter& TagWriter::channel_map(std::span<const std::uint8_t> positions) {
  bytes_.push_back(tag::ChannelMap);
  bytes_.push_back(static_cast<std::uint8_t>(positions.size()));
  bytes_.insert(bytes_.end(), positions.begin(), positions.end());
  return *this;
}

TagWriter& TagWriter::cvolume(std::span<const std::uint32_t> volumes) {
  bytes_.push_back(tag::CVolume);
  bytes_.push_back(static_cast<std::uint8_t>(volumes.size()));
  for (std::uint32_t v : volumes) put_be32(bytes_, v);
  return *this;
}

TagWriter& TagWriter::volume(std::uint32_t v) {
  bytes_.push_back(tag::Volume);
  put_be32(bytes_, v);
  return *this;
}

// Mirrors TagReader::proplist: the length is written by u32 and again by arbitrary, and the null
// string closes the list. Values go out unchanged, so a text needs its terminating zero in the
// value already.
TagWriter& TagWriter::proplist(const Proplist& props) {
  bytes_.push_back(tag::Proplist);
  for (const auto& [k, v] : props) {
    string(k);
    u32(static_cast<std::uint32_t>(v.size()));
    arbitrary(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(v.data()), v.size()));
  }
  string(std::nullopt);
  return *this;
}

// Unlike the parts of a sample specification, the encoding carries its own tag inside this one.
TagWriter& TagWriter::format_info(std::uint8_t encoding, const Proplist& props) {
  bytes_.push_back(tag::FormatInfo);
  u8(encoding);
  return proplist(props);
}

// Puts five 32-bit words before the payload: its length without this header, the channel, then the
// offset's two halves and the flags, all zero for control packets. A 10-byte payload thus becomes
// 30 bytes.
std::vector<std::uint8_t> frame_packet(std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(kDescriptorLength + payload.size());
  put_be32(out, static_cast<std::uint32_t>(payload.size()));
  put_be32(out, kControlChannel);
  put_be32(out, 0);
  put_be32(out, 0);
  put_be32(out, 0);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Length zero passes here and fails later in read_reply_head, which finds no command to read.
util::Result<std::size_t, std::string> packet_length(std::span<const std::uint8_t> descriptor) {
  if (descriptor.size() < kDescriptorLength) return util::err(std::string("short packet descriptor"));
  const std::uint32_t length = get_be32(descriptor.data());
  const std::uint32_t channel = get_be32(descriptor.data() + 4);
  // This connection opens no streams, so a packet for any other channel is an error and not
  // something to skip.
  if (channel != kControlChannel) return util::err(fmt::format("unexpected audio data on channel {}", channel));
  if (length > kMaxPacket) return util::err(fmt::format("packet of {} bytes is too large", length));
  return static_cast<std::size_t>(length);
}

// The cookie field has a fixed length: a shorter cookie is filled up with zeros and a longer one
// is cut.
std::vector<std::uint8_t> auth_request(std::span<const std::uint8_t> cookie) {
  std::array<std::uint8_t, kCookieLength> fixed{};
  std::copy_n(cookie.begin(), std::min(cookie.size(), fixed.size()), fixed.begin());
  TagWriter w;
  // No shared memory and no memfd: the version alone, without their flag bits.
  w.u32(command::Auth).u32(0).u32(kMaxVersion).arbitrary(fixed);
  return w.bytes();
}

std::vector<std::uint8_t> client_name_request(std::uint32_t seq) {
  TagWriter w;
  // Property values travel by length, so the text's terminating zero has to be appended
  // explicitly.
  w.u32(command::SetClientName).u32(seq).proplist({{"application.name", std::string(kOwnName) + '\0'}});
  return w.bytes();
}

std::vector<std::uint8_t> simple_request(std::uint32_t cmd, std::uint32_t seq) {
  TagWriter w;
  w.u32(cmd).u32(seq);
  return w.bytes();
}

// The invalid index tells the server to look the source up by its name.
std::vector<std::uint8_t> source_by_name_request(std::uint32_t seq, std::string_view name) {
  TagWriter w;
  w.u32(command::GetSourceInfo).u32(seq).u32(kInvalidIndex).string(std::string(name));
  return w.bytes();
}

// Gives a head for a plain reply only; an error answer becomes this function's own error, with the
// server's code as text. The sequence number is merely reported, and exchange compares it with the
// one it sent.
util::Result<ReplyHead, std::string> read_reply_head(std::span<const std::uint8_t> payload) {
  TagReader r(payload);
  ReplyHead head;
  head.command = r.u32();
  head.seq = r.u32();
  if (r.failed()) return util::err(r.error());
  if (head.command >= command::End) return util::err(fmt::format("unknown command {}", head.command));
  if (head.command == command::Error) {
    const std::uint32_t code = r.u32();
    if (r.failed()) return util::err(std::string("an error answer without its code"));
    return util::err(error_text(code));
  }
  if (head.command != command::Reply) return util::err(fmt::format("unexpected command {}", head.command));
  head.body = r.position();
  return head;
}

// Keeps the low 16 bits as the version: 0xC0000023 becomes 35.
util::Result<std::uint16_t, std::string> decode_auth_reply(std::span<const std::uint8_t> body) {
  TagReader r(body);
  const std::uint32_t v = r.u32();
  if (r.failed()) return util::err(r.error());
  // The high bits carry the shared-memory flags, which this program never asks for.
  return static_cast<std::uint16_t>(v & 0xFFFFu);
}

util::Result<std::uint32_t, std::string> decode_client_name_reply(std::span<const std::uint8_t> body,
                                                                  std::uint16_t version) {
  TagReader r(body);
  std::uint32_t index = kInvalidIndex;
  // Older servers send no index; the result is then kInvalidIndex, which is not an error.
  if (version >= 13) index = r.u32();
  if (r.failed()) return util::err(r.error());
  return index;
}

util::Result<ServerInfo, std::string> decode_server_info(std::span<const std::uint8_t> body, std::uint16_t version) {
  TagReader r(body);
  ServerInfo s;
  s.server_name = r.string();
  s.server_version = r.string();
  s.user_name = r.string();
  s.host_name = r.string();
  s.sample_spec = r.sample_spec();
  s.default_sink_name = r.string();
  s.default_source_name = r.string();
  s.cookie = r.u32();
  if (version >= 15) s.channel_map = r.channel_map();
  // This reply holds a single record, so leftover bytes mean that the layout was misread. The
  // lists cannot make this check, as they would take the rest for another record.
  if (!r.failed() && !r.eof()) r.fail(fmt::format("{} bytes after the server information", body.size() - r.position()));
  if (r.failed()) return util::err(r.error());
  return s;
}

// Values that are not stored are still read, to reach the next field. The version tests stand
// where their fields appear on the wire and must not be reordered.
util::Result<std::vector<SinkInfo>, std::string> decode_sinks(std::span<const std::uint8_t> body,
                                                              std::uint16_t version) {
  return decode_list<SinkInfo>(body, [version](TagReader& r) {
    SinkInfo s;
    s.index = r.u32();
    s.name = r.string().value_or(std::string());
    s.description = r.string();
    s.sample_spec = r.sample_spec();
    s.channel_map = r.channel_map();
    r.u32();  // owner module
    r.cvolume();
    r.boolean();  // mute
    s.monitor_source = index_or_none(r.u32());
    r.string();  // monitor source name
    r.usec();    // latency
    r.string();  // driver
    r.u32();     // flags
    if (version >= 13) {
      s.proplist = r.proplist();
      r.usec();  // configured latency
    }
    if (version >= 15) {
      r.volume();
      r.u32();  // state
      r.u32();  // volume steps
      r.u32();  // card
    }
    if (version >= 16) skip_ports(r, version);
    if (version >= 21) skip_formats(r);
    return s;
  });
}

util::Result<std::vector<SourceInfo>, std::string> decode_sources(std::span<const std::uint8_t> body,
                                                                  std::uint16_t version) {
  return decode_list<SourceInfo>(body, [version](TagReader& r) {
    SourceInfo s;
    s.index = r.u32();
    s.name = r.string().value_or(std::string());
    s.description = r.string();
    s.sample_spec = r.sample_spec();
    s.channel_map = r.channel_map();
    r.u32();  // owner module
    r.cvolume();
    r.boolean();  // mute
    // Set when the source is the monitor of an output device, empty for a real input.
    s.monitor_of_sink = index_or_none(r.u32());
    r.string();  // name of that sink
    r.usec();    // latency
    r.string();  // driver
    r.u32();     // flags
    if (version >= 13) {
      s.proplist = r.proplist();
      r.usec();
    }
    // The same four fields as in a sink: volume, state, volume steps and card.
    if (version >= 15) {
      r.volume();
      r.u32();
      r.u32();
      r.u32();
    }
    if (version >= 16) skip_ports(r, version);
    // Sources carry formats from version 22, sinks already from 21; using one limit for both would
    // misread a server that speaks 21.
    if (version >= 22) skip_formats(r);
    return s;
  });
}

// The index, the sink and the property list read here are what app_streams works with.
util::Result<std::vector<SinkInputInfo>, std::string> decode_sink_inputs(std::span<const std::uint8_t> body,
                                                                         std::uint16_t version) {
  return decode_list<SinkInputInfo>(body, [version](TagReader& r) {
    SinkInputInfo s;
    s.index = r.u32();
    s.name = r.string();
    r.u32();  // owner module
    s.client = r.u32();
    s.sink = r.u32();
    s.sample_spec = r.sample_spec();
    s.channel_map = r.channel_map();
    r.cvolume();
    r.usec();    // buffer latency
    r.usec();    // sink latency
    r.string();  // resample method
    r.string();  // driver
    if (version >= 11) r.boolean();  // mute
    if (version >= 13) s.proplist = r.proplist();
    // The corked flag is dropped, so app_streams lists paused streams as well.
    if (version >= 19) r.boolean();  // corked
    if (version >= 20) {
      r.boolean();  // has volume
      r.boolean();  // volume writable
    }
    // A playback stream has exactly one format, without the count that skip_formats reads for
    // devices.
    if (version >= 21) r.format_info();
    return s;
  });
}

util::Result<std::vector<ClientInfo>, std::string> decode_clients(std::span<const std::uint8_t> body,
                                                                  std::uint16_t version) {
  return decode_list<ClientInfo>(body, [version](TagReader& r) {
    ClientInfo c;
    c.index = r.u32();
    c.name = r.string();
    r.u32();     // owner module
    r.string();  // driver
    // Below version 13 the list stays empty, so app_running cannot recognize an application by its
    // clients.
    if (version >= 13) c.proplist = r.proplist();
    return c;
  });
}

// The code is the index into the table, so the order of the texts is fixed by the protocol. Code 5
// gives "the server answered: no such entity (error 5)"; code 27, one past the end, gives "the
// server answered with error 27".
std::string error_text(std::uint32_t code) {
  static constexpr std::array<const char*, 27> kTexts = {
      "no error",
      "access denied",
      "unknown command",
      "invalid argument",
      "entity exists",
      "no such entity",
      "connection refused",
      "protocol error",
      "timeout",
      "no authentication key",
      "internal error",
      "connection terminated",
      "entity killed",
      "invalid server",
      "module initialization failed",
      "bad state",
      "no data",
      "incompatible protocol version",
      "too large",
      "not supported",
      "unknown error code",
      "no such extension",
      "obsolete functionality",
      "missing implementation",
      "client forked",
      "input/output error",
      "device or resource busy",
  };
  if (code < kTexts.size()) return fmt::format("the server answered: {} (error {})", kTexts[code], code);
  return fmt::format("the server answered with error {}", code);
}

}  // namespace kestrun_broadcaster_core::audio::pulse
