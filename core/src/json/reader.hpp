#pragma once
// The reading context of one document and the reader's error messages. The
// texts follow one fixed set of templates ("invalid type: {}, expected {}",
// "missing field `{}`", ...) that other programs and our own tests rely on.
//
// Position convention (fixed once; golden tables depend on it): a position is
// the line and the number of bytes read on that line when the reader stopped.
//  - a scalar of the wrong type or value: just after its last byte;
//  - an array or object of the wrong type: just before its opening bracket;
//  - a missing field or a too short array: just after the closing bracket;
//  - a duplicate field: just after the key's closing quote;
//  - "trailing characters": on the first byte that should not be there.

#include "json/error.hpp"
#include "json/value.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun_broadcaster_core::json {

// An enumeration's value as written: its name as a text ("red"), or an
// object whose single key is the name and holds the variant's content
// ({"red":null}).
struct Tagged {
  std::string_view name;
  const Value* content = nullptr;    // the key's value; none for the text form
  std::optional<Position> name_end;  // where a complaint about the name stands
};

class Reader {
public:
  // Reading a tree that was built, not parsed: no positions, and the messages
  // of the tree reader (enumerations expect "string or map", an over-long
  // array is an "invalid length").
  Reader() = default;
  // Reading a parsed text.
  explicit Reader(const Document& doc) : doc_(&doc), text_(true) {}

  bool from_text() const { return text_; }
  // Whether this reads a buffered part of a text (see `buffered`). Such a tree
  // is laxer than a built one: an enumeration's single-key object may hold an
  // empty object where a built tree allows only null.
  bool is_buffered() const { return buffered_; }

  // The same document read as a buffered tree: the tree reader's messages,
  // every position being the one just after `anchor` (the enclosing value).
  Reader buffered(const Value& anchor) const;

  // The same reader, except that a number too large for a 32-bit float
  // leaves its field as it was (the default of a record being read) and has
  // its offset added to `overflowed`, where otherwise it reads as an
  // infinity. For files whose next reading would refuse the infinity that a
  // save writes back (as null).
  Reader keeping_fields_on_f32_overflow(std::vector<std::uint32_t>* overflowed) const;
  // Whether this reader keeps the field of `v`, a number too large for a
  // 32-bit float; notes it if so.
  bool keeps_field_on_f32_overflow(const Value& v) const;

  Error invalid_type(const Value& v, std::string_view expected) const;
  Error invalid_value(const Value& v, std::string_view expected) const;
  Error invalid_length(const Value& container, std::size_t found, std::string_view expected) const;
  Error missing_field(const Value& object, std::string_view field) const;
  Error duplicate_field(const Member& member) const;
  // An array with more than `allowed` elements.
  Error too_long(const Value& array, std::size_t allowed) const;
  // A message of our own, positioned after `at`.
  Error custom(const Value& at, std::string message) const;
  // The text reader's syntax complaint "expected value", on the value's first byte.
  Error expected_value(const Value& v) const;

  // The name and content of an enumeration's value. Anything but a text or
  // an object is refused: from text with the syntax complaint "expected
  // value" (also for an empty object), from a tree as not a "string or map"
  // (also for an object without exactly one key). The text reader takes the
  // first key of a larger object and refuses the rest in `tagged_end`.
  util::Result<Tagged, Error> tagged(const Value& v) const;
  Error unknown_variant(const Tagged& t, std::string_view expected) const;
  // A message of our own about the name.
  Error custom(const Tagged& t, std::string message) const;
  // The content of a variant without one: none, null, or in a buffered tree
  // also an empty object.
  util::Result<void, Error> unit(const Tagged& t) const;
  // Refuses a second key after the variant's content (text reader).
  util::Result<void, Error> tagged_end(const Value& v) const;

  // How a message names a value: "null", "boolean `true`", "integer `5`",
  // "floating point `1.5`", "string \"a\"", "sequence", "map".
  static std::string describe(const Value& v);

  std::optional<Position> after(std::uint32_t offset) const;

private:
  std::optional<Position> after_value(const Value& v) const;
  std::optional<Position> before_value(const Value& v) const;

  const Document* doc_ = nullptr;
  bool text_ = false;
  bool buffered_ = false;
  std::optional<std::uint32_t> anchor_;
  std::vector<std::uint32_t>* f32_overflows_ = nullptr;
};

// Where the value that starts at `offset` stands under `root`, as the keys
// and indexes leading to it ("desired.gain_db", "profiles[1].port"); empty
// when no value starts there.
std::string key_path(const Value& root, std::uint32_t offset);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_one_of(const std::string_view* names, std::size_t count);

}  // namespace kestrun_broadcaster_core::json
