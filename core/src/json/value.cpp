#include "json/value.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <iterator>

namespace kestrun_broadcaster_core::json {

std::string Error::to_string() const {
  if (!position) return message;
  return message + " at line " + std::to_string(position->line) + " column " +
         std::to_string(position->column);
}

Value::Value() = default;
Value::~Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;

Value Value::array() { return array(std::vector<Value>{}); }
Value Value::object() { return object(std::vector<Member>{}); }

Value Value::boolean(bool b) {
  Value v;
  v.type_ = Type::Bool;
  v.b_ = b;
  return v;
}

Value Value::integer(std::int64_t i) {
  if (i >= 0) return unsigned_integer(static_cast<std::uint64_t>(i));
  Value v;
  v.type_ = Type::Int;
  v.i_ = i;
  return v;
}

Value Value::unsigned_integer(std::uint64_t u) {
  Value v;
  v.type_ = Type::UInt;
  v.u_ = u;
  return v;
}

Value Value::floating(double f) {
  Value v;
  v.type_ = Type::Float;
  v.f_ = f;
  return v;
}

Value Value::string(std::string s) {
  Value v;
  v.type_ = Type::String;
  v.s_ = std::move(s);
  return v;
}

Value Value::array(std::vector<Value> items) {
  Value v;
  v.type_ = Type::Array;
  v.items_ = std::move(items);
  return v;
}

Value Value::object(std::vector<Member> members) {
  Value v;
  v.type_ = Type::Object;
  v.members_ = std::move(members);
  return v;
}

double Value::as_double() const {
  switch (type_) {
    case Type::Int: return static_cast<double>(i_);
    case Type::UInt: return static_cast<double>(u_);
    case Type::Float: return f_;
    default: return 0.0;
  }
}

const Value* Value::find(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

std::optional<std::string> first_repeated_key(const Value& root) {
  // Iterative, so a deep tree costs no stack; the parser bounds the depth anyway.
  std::vector<const Value*> pending{&root};
  std::vector<std::string_view> keys;
  for (std::size_t next = 0; next < pending.size(); ++next) {
    const Value& v = *pending[next];
    if (v.is_array()) {
      for (const auto& item : v.items()) pending.push_back(&item);
    } else if (v.is_object()) {
      keys.clear();
      for (const auto& m : v.members()) keys.push_back(m.key);
      std::sort(keys.begin(), keys.end());
      if (auto twice = std::adjacent_find(keys.begin(), keys.end()); twice != keys.end()) return std::string(*twice);
      for (const auto& m : v.members()) pending.push_back(&m.value);
    }
  }
  return std::nullopt;
}

Value& Value::add(std::string key, Value v) {
  members_.push_back(Member{std::move(key), std::move(v), 0});
  return members_.back().value;
}

bool Value::operator==(const Value& o) const {
  if (type_ != o.type_) return false;
  switch (type_) {
    case Type::Null: return true;
    case Type::Bool: return b_ == o.b_;
    case Type::Int: return i_ == o.i_;
    case Type::UInt: return u_ == o.u_;
    case Type::Float: return f_ == o.f_;
    case Type::String: return s_ == o.s_;
    case Type::Array: return items_ == o.items_;
    case Type::Object: return members_ == o.members_;
  }
  return false;
}

Document::Document(std::string_view text, Value root) : root_(std::move(root)) {
  line_starts_.push_back(0);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') line_starts_.push_back(static_cast<std::uint32_t>(i + 1));
  }
}

Position Document::position_after(std::uint32_t offset) const {
  // The last line start at or before `offset`.
  auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
  const auto line = static_cast<std::uint32_t>(it - line_starts_.begin());
  return Position{line, offset - *(it - 1)};
}

namespace {

// An input iterator over the text whose position is shared with the tree
// builder, so each parse event knows how many bytes the lexer has read.
struct Cursor {
  const char* pos;
};

class CountingIterator {
public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(Cursor* cursor, const char* fixed) : cursor_(cursor), fixed_(fixed) {}

  reference operator*() const { return *cursor_->pos; }
  CountingIterator& operator++() {
    ++cursor_->pos;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return here() == o.here(); }
  bool operator!=(const CountingIterator& o) const { return !(*this == o); }

private:
  // The begin iterator follows the shared cursor; the end iterator is fixed.
  const char* here() const { return fixed_ ? fixed_ : cursor_->pos; }

  Cursor* cursor_ = nullptr;
  const char* fixed_ = nullptr;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_number_byte(char c) { return is_digit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'; }

// The end of the number token that starts at `at`, by the JSON grammar. The
// lexer's own boundary cannot be used: it reads one byte past the token, and
// that byte may be one a number could hold ("01", "1-", "2.5.").
std::uint32_t scan_number(std::string_view text, std::uint32_t at) {
  std::size_t p = at;
  const auto digits = [&] {
    while (p < text.size() && is_digit(text[p])) ++p;
  };
  if (p < text.size() && text[p] == '-') ++p;
  if (p < text.size() && text[p] == '0') ++p;
  else digits();
  if (p + 1 < text.size() && text[p] == '.' && is_digit(text[p + 1])) {
    ++p;
    digits();
  }
  if (p < text.size() && (text[p] == 'e' || text[p] == 'E')) {
    std::size_t q = p + 1;
    if (q < text.size() && (text[q] == '+' || text[q] == '-')) ++q;
    if (q < text.size() && is_digit(text[q])) {
      p = q;
      digits();
    }
  }
  return static_cast<std::uint32_t>(p);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
  TreeBuilder(std::string_view text, const Cursor& cursor) : text_(text), cursor_(cursor) {}

  bool null() override { return scalar(Value::null()); }
  bool boolean(bool b) override { return scalar(Value::boolean(b)); }
  bool number_integer(number_integer_t i) override { return number(Value::integer(i)); }
  bool number_unsigned(number_unsigned_t u) override { return number(Value::unsigned_integer(u)); }
  bool number_float(number_float_t f, const string_t&) override {
    if (!std::isfinite(f)) {
      fail("number out of range", scan_number(text_, value_begin()));
      return false;
    }
    return number(Value::floating(f));
  }
  bool string(string_t& s) override { return scalar(Value::string(std::move(s))); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(Value::object()); }
  bool start_array(std::size_t) override { return open(Value::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    pending_key_ = std::move(k);
    pending_key_end_ = offset();
    last_end_ = offset();
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) override {
    if (!error_) syntax_error(position, last_token, ex.what());
    return false;
  }

  bool failed() const { return error_.has_value(); }
  Error take_error(const Document& doc) {
    Error e{std::move(error_->message), doc.position_after(error_offset_)};
    return e;
  }
  Value take_root() { return std::move(root_); }
  bool has_root() const { return have_root_; }
  std::uint32_t consumed() const { return last_end_; }

private:
  std::uint32_t offset() const { return static_cast<std::uint32_t>(cursor_.pos - text_.data()); }

  // Where the current value starts: the first byte after the previous event
  // that is neither white space nor a separator.
  std::uint32_t value_begin() const {
    std::uint32_t b = last_end_;
    while (b < text_.size() && (is_space(text_[b]) || text_[b] == ',' || text_[b] == ':')) ++b;
    return b;
  }

  bool number(Value v) {
    const std::uint32_t begin = value_begin();
    const std::uint32_t end = scan_number(text_, begin);
    // A byte that could continue a number but does not belong to this one
    // is refused here, on that byte, the same way at every depth: after a
    // leading zero a digit makes the number invalid; anything else ends the
    // value and is judged as what follows it.
    if (end < text_.size() && is_number_byte(text_[end])) {
      if (is_digit(text_[end])) fail("invalid number", end + 1);
      else if (stack_.empty()) fail("trailing characters", end + 1);
      else if (stack_.back().value.is_array()) fail("expected `,` or `]`", end + 1);
      else fail("expected `,` or `}`", end + 1);
      return false;
    }
    v.set_span(begin, end);
    last_end_ = end;
    return place(std::move(v));
  }

  bool scalar(Value v) {
    const std::uint32_t end = offset();
    v.set_span(value_begin(), end);
    last_end_ = end;
    return place(std::move(v));
  }

  bool open(Value v) {
    if (static_cast<int>(stack_.size()) + 1 >= kMaxDepth) {
      fail("recursion limit exceeded", offset());
      return false;
    }
    v.set_span(offset() - 1, 0);
    last_end_ = offset();
    stack_.push_back(Frame{std::move(v), std::move(pending_key_), pending_key_end_});
    pending_key_.clear();
    return true;
  }

  bool close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    f.value.set_span(f.value.begin(), offset());
    last_end_ = offset();
    pending_key_ = std::move(f.key);
    pending_key_end_ = f.key_end;
    return place(std::move(f.value));
  }

  bool place(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      have_root_ = true;
      return true;
    }
    Value& parent = stack_.back().value;
    if (parent.is_array()) {
      parent.items().push_back(std::move(v));
    } else {
      parent.members().push_back(Member{std::move(pending_key_), std::move(v), pending_key_end_});
      pending_key_.clear();
    }
    return true;
  }

  void fail(std::string message, std::uint32_t at) {
    error_ = Error{std::move(message), std::nullopt};
    error_offset_ = at;
  }

  // Translates the lexer's complaint into the reader's own words.
  void syntax_error(std::size_t position, const std::string& last_token, std::string_view what) {
    // The lexer's token text is only used to tell an input that simply ended.
    auto has = [&](std::string_view s) { return what.find(s) != std::string_view::npos; };
    const auto at = static_cast<std::uint32_t>(std::min(position, text_.size()));
    const bool eof = has("unexpected end of input") || (last_token.empty() && at >= text_.size());
    std::string msg;
    if (has("control character")) {
      msg = "control character (\\u0000-\\u001F) found while parsing a string";
    } else if (has("ill-formed UTF-8")) {
      msg = "invalid unicode code point";
    } else if (has("surrogate") || has("must be followed by 4 hex digits")) {
      msg = "invalid unicode code point";
    } else if (has("forbidden character after backslash")) {
      msg = "invalid escape";
    } else if (has("missing closing quote")) {
      msg = "EOF while parsing a string";
    } else if (eof) {
      if (stack_.empty()) msg = "EOF while parsing a value";
      else if (stack_.back().value.is_array()) msg = "EOF while parsing a list";
      else msg = "EOF while parsing an object";
    } else if (has("number overflow")) {
      // A float beyond the 64-bit range ("1e400").
      msg = "number out of range";
    } else if (has("invalid number")) {
      msg = "invalid number";
    } else if (has("invalid literal")) {
      msg = "expected ident";
    } else if (has("expected ':'")) {
      msg = "expected `:`";
    } else if (has("expected end of input")) {
      msg = "trailing characters";
    } else if (has("unexpected ']'") || has("unexpected '}'")) {
      // A closing bracket where a value or a key belongs: after a comma it is
      // a trailing comma, otherwise a bracket that does not match.
      std::size_t p = at == 0 ? 0 : at - 1;
      while (p > 0 && is_space(text_[p - 1])) --p;
      if (p > 0 && text_[p - 1] == ',') msg = "trailing comma";
      else if (has("expected string literal")) msg = "key must be a string";
      else msg = "expected value";
    } else if (has("expected string literal")) {
      msg = "key must be a string";
    } else if (has("expected ']'") || has("expected ',' or ']'")) {
      msg = "expected `,` or `]`";
    } else if (has("expected '}'") || has("expected ',' or '}'")) {
      msg = "expected `,` or `}`";
    } else {
      msg = "expected value";
    }
    fail(std::move(msg), at);
  }

  struct Frame {
    Value value;
    std::string key;  // the key under which this container goes into its parent
    std::uint32_t key_end = 0;
  };

  std::string_view text_;
  const Cursor& cursor_;
  std::vector<Frame> stack_;
  std::string pending_key_;
  std::uint32_t pending_key_end_ = 0;
  std::uint32_t last_end_ = 0;
  Value root_;
  bool have_root_ = false;
  std::optional<Error> error_;
  std::uint32_t error_offset_ = 0;
};

}  // namespace

util::Result<Document, Error> parse(std::string_view text) {
  if (text.size() > UINT32_MAX) return util::err(Error{"document too large", std::nullopt});
  // A byte-order mark is skipped before anything counts, so that columns on
  // the first line name the same bytes with or without it.
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  // No value starts with this byte, and the lexer would take a second mark
  // as the first one.
  if (!text.empty() && text.front() == kBom.front()) {
    return util::err(Error{"expected value", Document(text, Value()).position_after(1)});
  }
  Cursor cursor{text.data()};
  TreeBuilder builder(text, cursor);
  CountingIterator first(&cursor, nullptr);
  CountingIterator last(&cursor, text.data() + text.size());
  // Not strict: the parser stops after the first value and the rest is
  // checked here, so that trailing bytes get their own message and position.
  nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, false);
  Document doc(text, Value());
  if (builder.failed()) return util::err(builder.take_error(doc));
  if (!builder.has_root()) {
    return util::err(Error{"EOF while parsing a value", doc.position_after(static_cast<std::uint32_t>(text.size()))});
  }
  std::uint32_t p = builder.consumed();
  while (p < text.size() && is_space(text[p])) ++p;
  if (p < text.size()) return util::err(Error{"trailing characters", doc.position_after(p + 1)});
  doc.root() = builder.take_root();
  return doc;
}

}  // namespace kestrun_broadcaster_core::json
