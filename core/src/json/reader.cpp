/*
 * Builds the error messages and positions for a tree of values being read, and splits an
 * enumeration's value into name and content. The mode flags choose between the text reader's
 * wording and the tree reader's, and each position goes through `after`, which gives none for a
 * built tree. An enumeration is read in order: `tagged` first, then `unit` or the caller's own
 * reading of the content, then `tagged_end`. Apart from that, `key_path` turns a byte offset back
 * into a readable path.
 */
#include "json/reader.hpp"

#include "json/write.hpp"
#include "util/text.hpp"

namespace kestrun_broadcaster_core::json {

// The copy keeps the document pointer and any overflow list, so both must outlive it. Clearing
// `text_` is what moves `too_long`, `tagged` and `tagged_end` to the tree reader's rules.
Reader Reader::buffered(const Value& anchor) const {
  Reader r = *this;
  r.text_ = false;
  r.buffered_ = true;
  if (doc_) r.anchor_ = anchor.end();
  return r;
}

Reader Reader::keeping_fields_on_f32_overflow(std::vector<std::uint32_t>* overflowed) const {
  Reader r = *this;
  r.f32_overflows_ = overflowed;
  return r;
}

bool Reader::keeps_field_on_f32_overflow(const Value& v) const {
  if (!f32_overflows_) return false;
  // Each call adds an entry, so ask once per overflowing number. The offset stored is the one
  // `key_path` looks up.
  f32_overflows_->push_back(v.begin());
  return true;
}

std::optional<Position> Reader::after(std::uint32_t offset) const {
  if (!doc_) return std::nullopt;
  // An anchor overrides the offset passed in, so all errors inside a buffered part share one
  // position.
  return doc_->position_after(anchor_ ? *anchor_ : offset);
}

std::optional<Position> Reader::after_value(const Value& v) const { return after(v.end()); }

std::optional<Position> Reader::before_value(const Value& v) const {
  // In `{"a":[1]}` the array begins at offset 5, so a wrong type is reported at column 5, before
  // the bracket; a scalar there would be reported at its end.
  if (v.is_array() || v.is_object()) return after(v.begin());
  return after(v.end());
}

std::string Reader::describe(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return std::string("boolean `") + (v.as_bool() ? "true" : "false") + "`";
    case Value::Type::Int: return "integer `" + std::to_string(v.as_int()) + "`";
    case Value::Type::UInt: return "integer `" + std::to_string(v.as_uint()) + "`";
    case Value::Type::Float: return "floating point `" + format_f64(v.as_double()) + "`";
    case Value::Type::Array: return "sequence";
    case Value::Type::Object: return "map";
    case Value::Type::String: {
      std::string out = "string ";
      util::append_debug_quoted(out, v.as_string());
      return out;
    }
  }
  return "value";
}

Error Reader::invalid_type(const Value& v, std::string_view expected) const {
  return Error{"invalid type: " + describe(v) + ", expected " + std::string(expected), before_value(v)};
}

Error Reader::invalid_value(const Value& v, std::string_view expected) const {
  return Error{"invalid value: " + describe(v) + ", expected " + std::string(expected), before_value(v)};
}

Error Reader::invalid_length(const Value& container, std::size_t found, std::string_view expected) const {
  return Error{"invalid length " + std::to_string(found) + ", expected " + std::string(expected),
               after_value(container)};
}

Error Reader::missing_field(const Value& object, std::string_view field) const {
  return Error{"missing field `" + std::string(field) + "`", after_value(object)};
}

Error Reader::duplicate_field(const Member& member) const {
  return Error{"duplicate field `" + member.key + "`", after(member.key_end)};
}

Error Reader::too_long(const Value& array, std::size_t allowed) const {
  if (text_) {
    // Needs more than `allowed` elements, or the index is out of range. For `[1,2,3]` with 2
    // allowed, the extra element begins at offset 5 and the error stands at column 6, on the `3`.
    const Value& extra = array.items()[allowed];
    return Error{"trailing characters", after(extra.begin() + 1)};
  }
  return invalid_length(array, array.items().size(), "fewer elements in array");
}

Error Reader::custom(const Value& at, std::string message) const {
  return Error{std::move(message), after_value(at)};
}

Error Reader::expected_value(const Value& v) const {
  return Error{"expected value", after(v.begin() + 1)};
}

util::Result<Tagged, Error> Reader::tagged(const Value& v) const {
  if (v.is_string()) return Tagged{v.as_string(), nullptr, after_value(v)};
  if (!v.is_object()) {
    if (text_) return util::err(expected_value(v));
    return util::err(invalid_type(v, "string or map"));
  }
  const auto& members = v.members();
  if (text_) {
    if (members.empty()) return util::err(Error{"expected value", after(v.end())});
  } else if (members.size() != 1) {
    return util::err(Error{"invalid value: map, expected map with a single key", after_value(v)});
  }
  const Member& m = members.front();
  // The name and content refer into `v`, which must outlive the result. Further keys are not
  // looked at here in text mode, so the caller has to finish with `tagged_end`.
  return Tagged{m.key, &m.value, text_ ? after(m.key_end) : after_value(v)};
}

Error Reader::unknown_variant(const Tagged& t, std::string_view expected) const {
  return Error{"unknown variant `" + std::string(t.name) + "`, expected " + std::string(expected), t.name_end};
}

Error Reader::custom(const Tagged& t, std::string message) const { return Error{std::move(message), t.name_end}; }

util::Result<void, Error> Reader::unit(const Tagged& t) const {
  if (!t.content || t.content->is_null()) return {};
  if (buffered_ && t.content->is_object() && t.content->members().empty()) return {};
  return util::err(invalid_type(*t.content, "unit"));
}

// Called after the content is read, so that a fault in the first key's content is reported before
// a second key. `{"a":null,"b":1}` fails at column 9, just after `null`.
util::Result<void, Error> Reader::tagged_end(const Value& v) const {
  if (text_ && v.is_object() && v.members().size() > 1) {
    return util::err(Error{"expected value", after(v.members().front().value.end())});
  }
  return {};
}

namespace {

// Extends `path` on success and leaves it as it was on failure. A container never matches by its
// own offset, only the scalars within it do.
bool find_path(const Value& v, std::uint32_t offset, std::string& path) {
  if (v.begin() == offset && !v.is_array() && !v.is_object()) return true;
  // Containers are searched only where their span holds the offset.
  if (offset < v.begin() || offset >= v.end()) return false;
  const std::size_t mark = path.size();
  if (v.is_array()) {
    for (std::size_t i = 0; i < v.items().size(); ++i) {
      path += "[" + std::to_string(i) + "]";
      if (find_path(v.items()[i], offset, path)) return true;
      // Drops the failed branch before the next sibling is tried.
      path.resize(mark);
    }
  } else if (v.is_object()) {
    for (const Member& m : v.members()) {
      // The dot goes only between parts, giving `a[1].b` and no leading dot at the root.
      if (!path.empty()) path += ".";
      path += m.key;
      if (find_path(m.value, offset, path)) return true;
      path.resize(mark);
    }
  }
  return false;
}

}  // namespace

// A scalar root that matches also gives an empty path, so empty alone does not tell the two cases
// apart.
std::string key_path(const Value& root, std::uint32_t offset) {
  std::string path;
  if (!find_path(root, offset, path)) return {};
  return path;
}

std::string expected_one_of(const std::string_view* names, std::size_t count) {
  if (count == 0) return "there are no variants";
  auto q = [](std::string_view s) { return "`" + std::string(s) + "`"; };
  if (count == 1) return q(names[0]);
  if (count == 2) return q(names[0]) + " or " + q(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += q(names[i]);
  }
  return out;
}

}  // namespace kestrun_broadcaster_core::json
