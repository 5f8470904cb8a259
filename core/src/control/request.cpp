/*
 * Turns a request's JSON text into a ControlRequest and an outcome into result text. parse_request
 * hands the text to the JSON layer, which reads the command through Codec<ControlCommand>::read:
 * it splits the tagged value, then sends "set_channel" with content to read_set_channel and the
 * rest to unit_variant. The command is assigned only after the tag's end has been checked, so a
 * refused one leaves the caller's object as it was. Reading and writing share one name table whose
 * order follows the variant.
 */
#include "util/text.hpp"
#include "control/request.hpp"

#include <array>

namespace kestrun_broadcaster_core::control {
namespace {

using json::Error;
using json::Reader;
using json::Status;
using json::Value;

// Used by position in unit_variant, set_unit and the writer, so the order must match
// ControlCommand's alternatives: a change on one side alone would still compile and swap commands.
constexpr std::array<std::string_view, 4> kVariants = {"go_on_air", "local_stop", "logout", "set_channel"};
constexpr std::string_view kSetChannel = "struct variant ControlCommand::SetChannel";

Status read_set_channel(const Reader& r, const Value& v, SetChannel& out) {
  if (v.is_object()) {
    const json::Member* slug = nullptr;
    // Walks every member instead of stopping at the first match, so that a second "slug" is
    // refused. Other keys are skipped without an error.
    for (const auto& m : v.members()) {
      if (m.key != "slug") continue;
      if (slug) return util::err(r.duplicate_field(m));
      slug = &m;
    }
    if (!slug) return util::err(r.missing_field(v, "slug"));
    return json::read(r, slug->value, out.slug);
  }
  if (v.is_array()) {
    const auto& items = v.items();
    if (items.empty()) return util::err(r.invalid_length(v, 0, std::string(kSetChannel) + " with 1 element"));
    // The first element is read before the surplus is looked at, so its own error wins over the
    // length error.
    if (auto s = json::read(r, items[0], out.slug); !s) return s;
    if (items.size() > 1) return util::err(r.too_long(v, 1));
    return {};
  }
  return util::err(r.invalid_type(v, kSetChannel));
}

// The index of a name without payload; "set_channel" needs one. An index
// rather than the command itself: moving a freshly built command through the
// result trips GCC's maybe-uninitialized analysis in sanitised builds.
util::Result<std::size_t, Error> unit_variant(const Reader& r, const json::Tagged& tag) {
  for (std::size_t i = 0; i < 3; ++i) {
    if (tag.name == kVariants[i]) return i;
  }
  if (tag.name == kVariants[3]) return util::err(r.custom(tag, "invalid type: unit variant, expected struct variant"));
  return util::err(r.unknown_variant(tag, json::expected_one_of(kVariants.data(), kVariants.size())));
}

void set_unit(ControlCommand& out, std::size_t index) {
  switch (index) {
    case 0: out.emplace<GoOnAir>(); break;
    case 1: out.emplace<LocalStop>(); break;
    // Index 2 lands here; unit_variant gives no index above it.
    default: out.emplace<Logout>(); break;
  }
}

}  // namespace

std::string debug_form(const ControlCommand& command) {
  struct Visit {
    std::string operator()(const GoOnAir&) const { return "GoOnAir"; }
    std::string operator()(const LocalStop&) const { return "LocalStop"; }
    std::string operator()(const Logout&) const { return "Logout"; }
    std::string operator()(const SetChannel& c) const {
      std::string out = "SetChannel { slug: ";
      util::append_debug_quoted(out, util::cut_for_log(c.slug));
      out += " }";
      return out;
    }
  };
  return std::visit(Visit{}, command);
}

util::Result<ControlRequest, std::string> parse_request(std::string_view text) {
  auto request = json::from_text<ControlRequest>(text);
  if (!request) return util::err(request.error().to_string());
  return std::move(request).value();
}

std::string result_json(const util::Result<void, api::CoreError>& outcome) {
  ControlResult result;
  result.ok = outcome.has_value();
  if (!outcome) result.error = outcome.error();
  return json::to_text(result);
}

}  // namespace kestrun_broadcaster_core::control

namespace kestrun_broadcaster_core::json {

Status Codec<control::ControlCommand>::read(const Reader& r, const Value& v, control::ControlCommand& out) {
  auto tag = r.tagged(v);
  if (!tag) return util::err(std::move(tag).error());
  // "set_channel" without content goes on to unit_variant, which refuses it because it needs a
  // payload.
  if (tag->content && tag->name == control::kVariants[3]) {
    control::SetChannel sc;
    if (auto s = control::read_set_channel(r, *tag->content, sc); !s) return s;
    if (auto s = r.tagged_end(v); !s) return s;
    out = std::move(sc);
    return {};
  }
  auto c = control::unit_variant(r, *tag);
  if (!c) return util::err(std::move(c).error());
  if (auto s = r.unit(*tag); !s) return s;
  if (auto s = r.tagged_end(v); !s) return s;
  control::set_unit(out, *c);
  return {};
}

void Codec<control::ControlCommand>::write(Writer& w, const control::ControlCommand& c) {
  if (const auto* sc = std::get_if<control::SetChannel>(&c)) {
    w.begin_object();
    w.key(control::kVariants[3]);
    w.begin_object();
    w.key("slug");
    w.string(sc->slug);
    w.end_object();
    w.end_object();
    return;
  }
  // SetChannel has returned above, so the index is 0 to 2; LocalStop, index 1, gives "local_stop".
  w.string(control::kVariants[c.index()]);
}

}  // namespace kestrun_broadcaster_core::json
