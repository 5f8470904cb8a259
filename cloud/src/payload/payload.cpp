/*
 * Turns a snapshot tree into the record that a heartbeat sends, and that record into text. Small
 * readers look a key up and answer null or a default for a wrong type, so the builders above them
 * need no error path. Meter samples gather in a window through `add`; `take` folds in a last one,
 * empties the window and gives the levels that `heartbeat_body` places beside the input, sink and
 * title records. `compact_text` then writes the finished tree. The window is the only state kept
 * between calls.
 */
#include "payload/payload.hpp"

#include "json/write.hpp"
#include "util/text.hpp"

#include <cmath>
#include <cstdint>

namespace kestrun_broadcaster_cloud::payload {
namespace {

namespace json = kestrun_broadcaster_core::json;
namespace util = kestrun_broadcaster_core::util;

// The three text limits count characters, while the URL limit below counts bytes.
constexpr std::size_t kLongText = 300;  // title, input device, sink name
constexpr std::size_t kShortText = 64;  // profile id, error code, since
constexpr std::size_t kWordText = 32;   // server kind, sink state
constexpr std::size_t kMaxUrlBytes = 1000;
// Stands for both channels when the window saw no usable pair. A pair that was read but is not
// finite becomes null instead, so the two cases stay apart.
constexpr double kNoLevel = -120.0;

// The member `key` of `object`, or none when `object` is no object or lacks it.
const Json* member(const Json& object, const char* key) {
  // The answer points into `object`, so it holds only while that tree lives and is not changed.
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* string_member(const Json& object, const char* key) {
  const Json* v = member(object, key);
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// The two control ranges of Unicode, with DEL (0x7F) at the start of the second. Tab and line feed
// are among them.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool has_non_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const util::Utf8Step step = util::decode_utf8_at(s, i);
    // An undecodable byte counts as content, so it ends the search just as a letter does.
    if (!step.valid || !util::is_unicode_space(step.cp)) return true;
    i += step.len;
  }
  return false;
}

// A count or a rate: a non-negative integer, else 0 (a float such as 128.5
// is no integer).
std::uint64_t count_or_zero(const Json* v) {
  if (v == nullptr) return 0;
  // The unsigned test must come first: the library also calls an unsigned value an integer, and
  // reading one above the signed maximum as int64 would turn it negative and so into 0.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    const auto i = v->get<std::int64_t>();
    return i >= 0 ? static_cast<std::uint64_t>(i) : 0;
  }
  return 0;
}

std::optional<std::pair<double, double>> read_pair(const Json& levels, const char* key) {
  const Json* v = member(levels, key);
  // Elements after the second are ignored, but one bad element among the first two rejects the
  // pair, so a channel is never updated alone.
  if (v == nullptr || !v->is_array() || v->size() < 2) return std::nullopt;
  const Json& left = (*v)[0];
  const Json& right = (*v)[1];
  if (!left.is_number() || !right.is_number()) return std::nullopt;
  return std::pair{left.get<double>(), right.get<double>()};
}

// Per channel the larger value; fmax keeps the number when one side is NaN.
void fold(std::optional<std::pair<double, double>>& held, const std::optional<std::pair<double, double>>& seen) {
  // A sample without a reading leaves the held maximum alone. Held (-20, -12) with seen (-18, -15)
  // gives (-18, -12): the channels may come from different samples.
  if (!seen) return;
  if (!held) {
    held = seen;
    return;
  }
  held->first = std::fmax(held->first, seen->first);
  held->second = std::fmax(held->second, seen->second);
}

// To 0.1, halves away from zero; what is not finite afterwards is null.
Json tenth(double v) {
  // -14.25 becomes -142.5, rounds to -143 and gives -14.3. The finite test follows the arithmetic
  // because the multiplication can itself overflow to infinity.
  const double r = std::round(v * 10.0) / 10.0;
  if (!std::isfinite(r)) return nullptr;
  return r;
}

Json channel_pair(const std::optional<std::pair<double, double>>& p) {
  if (!p) return Json::array({kNoLevel, kNoLevel});
  return Json::array({tenth(p->first), tenth(p->second)});
}

// Also accepts a null `input`: every lookup then fails, and the record is a null device, kind
// "input" and state "none". A given kind or state is copied as it is, without the cleaning that
// the device gets.
Json input_record(const Json& input) {
  Json out = Json::object();
  const Json* device = member(input, "device");
  out["device"] = text(device, kLongText);
  if (const std::string* kind = string_member(input, "kind")) {
    out["kind"] = *kind;
  } else {
    // Derived from the device text as the core names it, before any cleaning.
    const std::string* raw = string_member(input, "device");
    std::string_view d = raw != nullptr ? std::string_view(*raw) : std::string_view();
    // The prefixes match by exact case, and a missing device is an empty text here, so it falls
    // through to "input".
    if (d.starts_with("loopback:")) out["kind"] = "loopback";
    else if (d.starts_with("app:")) out["kind"] = "application";
    else out["kind"] = "input";
  }
  const std::string* state = string_member(input, "state");
  out["state"] = state != nullptr ? *state : std::string("none");
  return out;
}

// Walks the tree depth first, so the writer sees values in document order. Signed and unsigned
// integers take separate calls, which keeps the full range of both. Binary and discarded values
// have no JSON form and are written as null.
void write_tree(json::Writer& w, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary: w.null(); break;
    case Json::value_t::boolean: w.boolean(v.get<bool>()); break;
    case Json::value_t::number_integer: w.int64(v.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: w.uint64(v.get<std::uint64_t>()); break;
    case Json::value_t::number_float: w.f64(v.get<double>()); break;
    case Json::value_t::string: w.string(v.get_ref<const std::string&>()); break;
    case Json::value_t::array:
      w.begin_array();
      for (const Json& item : v) write_tree(w, item);
      w.end_array();
      break;
    case Json::value_t::object:
      w.begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.key(it.key());
        write_tree(w, it.value());
      }
      w.end_object();
      break;
  }
}

}  // namespace

std::string_view debug_text(Mode mode) {
  switch (mode) {
    case Mode::Standalone: return "Standalone";
    case Mode::Kestrun: return "Kestrun";
    case Mode::Unset: break;
  }
  return "Unset";
}

// Case matters: "Kestrun" with a capital gives `Unset`, as does a missing mode.
Mode mode_of(const Json& snapshot) {
  const std::string* mode = string_member(snapshot, "mode");
  if (mode == nullptr) return Mode::Unset;
  if (*mode == "standalone") return Mode::Standalone;
  if (*mode == "kestrun") return Mode::Kestrun;
  return Mode::Unset;
}

void LevelsWindow::add(const Json& levels) {
  // Unlike the loudness below, a missing or malformed pair clears nothing: the earlier maximum
  // stays.
  fold(rms_max, read_pair(levels, "rmsDb"));
  fold(peak_max, read_pair(levels, "peakDb"));
  if (const Json* loudness = member(levels, "loudnessLufs")) {
    // Null is the core's "no reading": it clears what an earlier sample said.
    last_loudness = loudness->is_number() ? std::optional<double>(loudness->get<double>()) : std::nullopt;
  }
}

Json LevelsWindow::take(const Json& levels) {
  // Folding first means the result covers the current sample even if nothing was added since the
  // last take.
  add(levels);
  // The readings leave the window here, before anything is sent; a heartbeat that fails later does
  // not bring them back.
  const LevelsWindow seen = std::exchange(*this, LevelsWindow{});
  Json out = Json::object();
  out["loudness_lufs"] = seen.last_loudness ? tenth(*seen.last_loudness) : Json(nullptr);
  out["peak_db"] = channel_pair(seen.peak_max);
  out["rms_db"] = channel_pair(seen.rms_max);
  return out;
}

Json text(const Json* value, std::size_t cap) {
  if (value == nullptr || !value->is_string()) return nullptr;
  const std::string& s = value->get_ref<const std::string&>();
  // Held as code points so that the cap counts characters and the cut cannot split a UTF-8
  // sequence. The byte count is enough room, since a character takes at least one byte.
  std::u32string kept;
  kept.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const util::Utf8Step step = util::decode_utf8_at(s, i);
    i += step.len;
    if (!is_control(step.cp)) kept.push_back(step.cp);
  }
  // Trimming runs after the control characters are gone, so spaces hidden behind one are trimmed
  // too. Inside the text a control character leaves no gap: "a", tab, "b" becomes "ab".
  std::size_t begin = 0;
  std::size_t end = kept.size();
  while (begin < end && util::is_unicode_space(kept[begin])) ++begin;
  while (end > begin && util::is_unicode_space(kept[end - 1])) --end;
  if (begin == end) return nullptr;
  // Cut after trimming: white space just before the cut stays.
  if (end - begin > cap) end = begin + cap;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t k = begin; k < end; ++k) util::append_utf8(out, kept[k]);
  return out;
}

bool sending(const Json& snapshot) {
  // A boolean flag decides alone, so false wins even over a connected sink. A flag of another type
  // is ignored and the sinks decide.
  if (const Json* flag = member(snapshot, "sending"); flag != nullptr && flag->is_boolean()) return flag->get<bool>();
  const Json* sinks = member(snapshot, "sinks");
  if (sinks == nullptr || !sinks->is_array()) return false;
  for (const Json& s : *sinks) {
    const std::string* state = string_member(s, "state");
    if (state != nullptr && *state == "connected") return true;
  }
  return false;
}

// Missing parts stay empty but keep their separators: role "standby", nothing sending and no input
// gives "standby|false|". The texts are compared, not shown, so they are not cleaned.
std::string signature(const Json& snapshot) {
  const std::string* role = string_member(snapshot, "role");
  const Json* input = member(snapshot, "input");
  const std::string* state = input != nullptr ? string_member(*input, "state") : nullptr;
  std::string out = role != nullptr ? *role : std::string();
  out += sending(snapshot) ? "|true|" : "|false|";
  if (state != nullptr) out += *state;
  return out;
}

std::optional<std::string> sanitize_listen_url(std::string_view url) {
  const std::string_view trimmed = util::trim_unicode_space(url);
  const std::size_t sep = trimmed.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = trimmed.substr(0, sep);
  if (!util::ascii_iequals(scheme, "http") && !util::ascii_iequals(scheme, "https")) return std::nullopt;
  const std::string_view rest = trimmed.substr(sep + 3);
  // Checks all that follows the scheme, including the user name and password that are dropped
  // further down.
  for (std::size_t i = 0; i < rest.size();) {
    const util::Utf8Step step = util::decode_utf8_at(rest, i);
    // Bytes that are no character are refused like a control character:
    // nothing unreadable is reported.
    if (!step.valid || is_control(step.cp) || util::is_unicode_space(step.cp)) return std::nullopt;
    i += step.len;
  }
  // The authority must be cut off before the search for "@", or an "@" in a path or query would be
  // taken for the end of a password.
  const std::size_t authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  const std::string_view tail = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // The last "@" counts, so a password containing one goes completely: "u:p@x@host:8000/live"
  // keeps "host:8000/live".
  const std::size_t at = authority.rfind('@');
  const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (host.empty()) return std::nullopt;
  std::string out = util::ascii_lower(scheme);
  out += "://";
  out += host;
  out += tail;
  // Measured on the result, so dropped credentials do not count towards the limit.
  if (out.size() > kMaxUrlBytes) return std::nullopt;
  return out;
}

Json sink(const Json& s, const std::vector<Json>& profiles) {
  const Json* profile_id = member(s, "profileId");
  const Json* matched = nullptr;
  if (profile_id != nullptr && profile_id->is_string()) {
    const std::string& wanted = profile_id->get_ref<const std::string&>();
    // Ids are compared raw, before any cleaning or cut, and the first match wins among duplicates.
    // `matched` points into `profiles`, which must outlive its use below.
    for (const Json& p : profiles) {
      const std::string* id = string_member(p, "id");
      if (id != nullptr && *id == wanted) {
        matched = &p;
        break;
      }
    }
  }

  Json out = Json::object();
  out["bitrate"] = count_or_zero(member(s, "bitrate"));
  out["error_code"] = text(member(s, "errorCode"), kShortText);
  // A missing or refused URL leaves the key out altogether, whereas the text fields below are
  // present as null.
  if (const std::string* listen = string_member(s, "listenUrl")) {
    if (auto safe = sanitize_listen_url(*listen)) out["listen_url"] = std::move(*safe);
  }
  const std::string* profile_name = matched != nullptr ? string_member(*matched, "name") : nullptr;
  // A blank profile name counts as none, so the sink's target is reported instead.
  if (profile_name != nullptr && has_non_space(*profile_name)) {
    out["name"] = text(member(*matched, "name"), kLongText);
  } else {
    out["name"] = text(member(s, "target"), kLongText);
  }
  // Reported even when no profile matched; the server kind is then null.
  out["profile_id"] = text(profile_id, kShortText);
  out["reconnects"] = count_or_zero(member(s, "reconnects"));
  out["server_kind"] = matched != nullptr ? text(member(*matched, "kind"), kWordText) : Json(nullptr);
  out["since"] = text(member(s, "since"), kShortText);
  out["state"] = text(member(s, "state"), kWordText);
  return out;
}

Json heartbeat_body(const Json& snapshot, Json levels, std::string_view app_version, std::string_view os,
                    const std::vector<std::string>& executed) {
  // A lasting empty list lets the reference below bind to either choice without copying the
  // profiles.
  static const std::vector<Json> kNoProfiles;
  const Json* profiles_value = member(snapshot, "profiles");
  const std::vector<Json>& profiles = profiles_value != nullptr && profiles_value->is_array()
                                          ? profiles_value->get_ref<const Json::array_t&>()
                                          : kNoProfiles;

  Json sinks = Json::array();
  if (const Json* list = member(snapshot, "sinks"); list != nullptr && list->is_array()) {
    for (const Json& s : *list) sinks.push_back(sink(s, profiles));
  }

  const Json* input = member(snapshot, "input");
  const std::string* version = string_member(snapshot, "appVersion");
  const std::string* role = string_member(snapshot, "role");
  const Json* title = member(snapshot, "title");

  Json body = Json::object();
  // An empty version in the snapshot counts as missing and gives way to the argument.
  body["app_version"] = version != nullptr && !version->empty() ? *version : std::string(app_version);
  body["os"] = std::string(os);
  body["role"] = role != nullptr ? *role : std::string("standby");
  body["sending"] = sending(snapshot);
  // A null stands in for a missing input, so the record always has its three keys.
  body["input"] = input_record(input != nullptr ? *input : Json(nullptr));
  body["sinks"] = std::move(sinks);
  body["levels"] = std::move(levels);
  body["title"] = text(title != nullptr ? member(*title, "current") : nullptr, kLongText);
  body["executed_commands"] = executed;
  return body;
}

std::string compact_text(const Json& value) {
  json::TextWriter w(json::TextWriter::Style::Compact);
  write_tree(w, value);
  return w.take();
}

}  // namespace kestrun_broadcaster_cloud::payload
