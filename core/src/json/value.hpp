#pragma once
// The parsed JSON tree of the kit. Parsing keeps what the record readers need
// and a generic tree loses: integers apart from floats (64-bit exact, signed and
// unsigned), every member of an object in order (duplicates included, so the
// readers can reject them), and where each value stands in the text so that
// mapping errors can name a line and column.

#include "json/error.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrun_broadcaster_core::json {

struct Member;

class Value {
public:
  enum class Type : std::uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };

  // Special members are defined where Member is complete (clang insists).
  Value();
  ~Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;

  static Value null() { return Value(); }
  static Value boolean(bool b);
  static Value integer(std::int64_t i);   // stored as UInt when not negative
  static Value unsigned_integer(std::uint64_t u);
  static Value floating(double f);
  static Value string(std::string s);
  static Value array();
  static Value array(std::vector<Value> items);
  static Value object();
  static Value object(std::vector<Member> members);

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::Null; }
  bool is_bool() const { return type_ == Type::Bool; }
  bool is_number() const { return type_ == Type::Int || type_ == Type::UInt || type_ == Type::Float; }
  bool is_integer() const { return type_ == Type::Int || type_ == Type::UInt; }
  bool is_string() const { return type_ == Type::String; }
  bool is_array() const { return type_ == Type::Array; }
  bool is_object() const { return type_ == Type::Object; }

  bool as_bool() const { return b_; }
  std::int64_t as_int() const { return i_; }    // Type::Int (negative values)
  std::uint64_t as_uint() const { return u_; }  // Type::UInt
  double as_double() const;                     // any number
  const std::string& as_string() const { return s_; }
  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }

  // The last member with this key, or null when there is none.
  const Value* find(std::string_view key) const;
  // Appends a member (objects) — duplicates are kept.
  Value& add(std::string key, Value v);

  // Byte offsets in the parsed text: `begin` where the value's first byte
  // stands, `end` just after its last byte. Zero for built values.
  std::uint32_t begin() const { return begin_; }
  std::uint32_t end() const { return end_; }
  void set_span(std::uint32_t b, std::uint32_t e) { begin_ = b; end_ = e; }

  bool operator==(const Value& other) const;  // structural, positions ignored

private:
  Type type_ = Type::Null;
  bool b_ = false;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double f_ = 0;
  std::string s_;
  std::vector<Value> items_;
  std::vector<Member> members_;
  std::uint32_t begin_ = 0;
  std::uint32_t end_ = 0;
};

struct Member {
  std::string key;
  Value value;
  std::uint32_t key_end = 0;  // offset just after the key's closing quote
  bool operator==(const Member& o) const { return key == o.key && value == o.value; }
};

// A parsed text: the tree plus what is needed to turn offsets into positions.
class Document {
public:
  Document() = default;
  Document(std::string_view text, Value root);

  const Value& root() const { return root_; }
  Value& root() { return root_; }
  // Line and column after `offset` bytes: lines count from 1, the column is
  // the number of bytes read on that line (so it names the last byte read).
  Position position_after(std::uint32_t offset) const;

private:
  Value root_;
  std::vector<std::uint32_t> line_starts_;
};

// Nesting deeper than this fails with "recursion limit exceeded".
inline constexpr int kMaxDepth = 128;

util::Result<Document, Error> parse(std::string_view text);

// The first key that an object of the tree (at any depth, the outer objects
// first) holds twice, for a reader of raw messages that must not let the
// last of two keys win; none when every key is single.
std::optional<std::string> first_repeated_key(const Value& root);

}  // namespace kestrun_broadcaster_core::json
