/*
 * Reads and writes the link record as JSON. Reading checks the value's type, then hands the
 * members to the shared reader through a field table; writing spells out the keys by hand, in the
 * same order.
 */
#include "state/link_file.hpp"

namespace kestrun_broadcaster_core::json {

namespace {

using kestrun_broadcaster_cloud::state::LinkFile;
using kestrun_broadcaster_cloud::state::Persisted;

// Serves reading only: a new member must be added here and in the write below, or it is lost on
// one of the two ways.
constexpr auto kLinkFileFields = record<LinkFile>(
    "LinkFile", field("state", &LinkFile::state, kDefault), field("device_id", &LinkFile::device_id),
    field("email", &LinkFile::email), field("linked_at", &LinkFile::linked_at),
    field("executed", &LinkFile::executed, kDefault));

}  // namespace

Status Codec<Persisted>::read(const Reader& r, const Value& v, Persisted& out) {
  if (!v.is_string()) return util::err(r.invalid_type(v, "a string"));
  // Letter case counts: "Linked" is no state.
  auto parsed = enum_from_text<Persisted>(v.as_string());
  // The error lists the accepted texts; `out` is assigned only after a match.
  if (!parsed) return util::err(r.invalid_value(v, enum_expected<Persisted>()));
  out = *parsed;
  return {};
}

void Codec<Persisted>::write(Writer& w, Persisted p) { w.string(enum_text(p)); }

Status Codec<LinkFile>::read(const Reader& r, const Value& v, LinkFile& out) {
  // Refuses any other form before the member reader sees it.
  if (!v.is_object()) return util::err(r.invalid_type(v, "struct LinkFile"));
  return read_members(r, v, kLinkFileFields, out);
}

void Codec<LinkFile>::write(Writer& w, const LinkFile& f) {
  w.begin_object();
  w.key("state");
  Codec<Persisted>::write(w, f.state);
  w.key("device_id");
  json::write(w, f.device_id);
  w.key("email");
  json::write(w, f.email);
  w.key("linked_at");
  json::write(w, f.linked_at);
  w.key("executed");
  json::write(w, f.executed);
  w.end_object();
}

}  // namespace kestrun_broadcaster_core::json
