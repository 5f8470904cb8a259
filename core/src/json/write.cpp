/*
 * Turns a stream of begin, key, value and end calls into JSON. Writer::value makes such a stream
 * from a parsed tree; TextWriter appends it to a string, TreeWriter builds an nlohmann tree from
 * it. Both keep a stack of open containers, so each begin needs its matching end, and each value
 * inside an object needs a key call just before it. That order is not checked here.
 */
#include "json/write.hpp"

#include "util/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace kestrun_broadcaster_core::json {

// Recurses once per nesting level through the virtual calls, so one walk serves both writers.
// Duplicate members are all sent: the text form keeps them, while in TreeWriter the last one wins.
void Writer::value(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: null(); break;
    case Value::Type::Bool: boolean(v.as_bool()); break;
    case Value::Type::Int: int64(v.as_int()); break;
    case Value::Type::UInt: uint64(v.as_uint()); break;
    case Value::Type::Float: f64(v.as_double()); break;
    case Value::Type::String: string(v.as_string()); break;
    case Value::Type::Array:
      begin_array();
      for (const auto& item : v.items()) value(item);
      end_array();
      break;
    case Value::Type::Object:
      begin_object();
      for (const auto& m : v.members()) {
        key(m.key);
        value(m.value);
      }
      end_object();
      break;
  }
}

namespace {

// Lays out shortest round-trip digits the way the reader's own float printer
// does: plain decimals for moderate exponents, scientific form beyond them.
template <typename F>
std::string format_float(F f, int max_plain_digits, int min_kk) {
  if (!std::isfinite(f)) return "null";
  if (f == 0) return std::signbit(f) ? "-0.0" : "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  const int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // value = 0.digits × 10^kk
  const int k = kk - length;
  // Four layouts, chosen by where the point falls. With the f64 limits, 1500 has digits 15, kk 4,
  // k 2 and gives 1500.0; 12.5 has digits 125, kk 2, k -1 and gives 12.5; 0.05 has kk -1 and gives
  // 0.05; 1e20 has kk 21, above 16, and gives 1e20.
  if (k >= 0 && kk <= max_plain_digits) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_plain_digits) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > min_kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

// The limits differ by width: 0.000001 has kk -5, which is above -6 and stays plain for f32, but
// is not above -5, so f64 gives 1e-6.
std::string format_f32(float f) { return format_float(f, 13, -6); }
std::string format_f64(double f) { return format_float(f, 16, -5); }

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Declared outside the branch because s is pointed at it and read until the end.
  std::string repaired;
  if (!util::is_valid_utf8(s)) {
    repaired = util::to_utf8_lossy(s);
    s = repaired;
  }
  out.push_back('"');
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void TextWriter::newline_indent() {
  out_.push_back('\n');
  out_.append(levels_.size() * 2, ' ');
}

// Writes the separator due before a key or value. A value that follows its key uses up after_key_
// and gets nothing, since the key has already passed through here; other entries get a comma from
// the second one on.
void TextWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& l = levels_.back();
  if (!l.empty) out_.push_back(',');
  l.empty = false;
  if (style_ == Style::Pretty) newline_indent();
}

void TextWriter::open(char c) {
  // The separator belongs to the enclosing level, so it goes out before the new level is pushed.
  before_value();
  out_.push_back(c);
  levels_.push_back(Level{});
}

// Needs an open level. The level is popped before indenting so that the bracket lines up with its
// parent's entries; an empty container stays on one line.
void TextWriter::close(char c) {
  const bool empty = levels_.back().empty;
  levels_.pop_back();
  if (style_ == Style::Pretty && !empty) newline_indent();
  out_.push_back(c);
}

void TextWriter::begin_object() { open('{'); }
void TextWriter::end_object() { close('}'); }
void TextWriter::begin_array() { open('['); }
void TextWriter::end_array() { close(']'); }

void TextWriter::key(std::string_view k) {
  before_value();
  append_quoted(out_, k);
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
}

void TextWriter::null() {
  before_value();
  out_ += "null";
}

void TextWriter::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void TextWriter::int64(std::int64_t i) {
  before_value();
  out_ += std::to_string(i);
}

void TextWriter::uint64(std::uint64_t u) {
  before_value();
  out_ += std::to_string(u);
}

void TextWriter::f32(float f) {
  before_value();
  out_ += format_f32(f);
}

void TextWriter::f64(double f) {
  before_value();
  out_ += format_f64(f);
}

void TextWriter::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
}

// With no container open, the value becomes the root and replaces an earlier one. In an object it
// takes the newest waiting key.
void TreeWriter::put(nlohmann::json v) {
  if (stack_.empty()) {
    root_ = std::move(v);
    return;
  }
  nlohmann::json& top = stack_.back();
  if (top.is_array()) {
    top.push_back(std::move(v));
  } else {
    top[keys_.back()] = std::move(v);
    keys_.pop_back();
  }
}

void TreeWriter::begin_object() { stack_.push_back(nlohmann::json::object()); }
void TreeWriter::begin_array() { stack_.push_back(nlohmann::json::array()); }

void TreeWriter::end_object() {
  // The container leaves the stack first, so that put sees its parent on top. The key given before
  // its begin call has waited in keys_ beneath the inner ones, which are used up by now.
  nlohmann::json v = std::move(stack_.back());
  stack_.pop_back();
  put(std::move(v));
}

void TreeWriter::end_array() { end_object(); }
void TreeWriter::key(std::string_view k) { keys_.emplace_back(k); }
void TreeWriter::null() { put(nullptr); }
void TreeWriter::boolean(bool b) { put(b); }
void TreeWriter::int64(std::int64_t i) { put(i); }
void TreeWriter::uint64(std::uint64_t u) { put(u); }

void TreeWriter::f32(float f) {
  if (std::isfinite(f)) put(static_cast<double>(f));
  else put(nullptr);
}

void TreeWriter::f64(double f) {
  if (std::isfinite(f)) put(f);
  else put(nullptr);
}

void TreeWriter::string(std::string_view s) {
  // Repaired here because nlohmann's dump throws on invalid UTF-8 by default.
  put(util::to_utf8_lossy(s));
}

nlohmann::json TreeWriter::take() { return std::move(root_); }

}  // namespace kestrun_broadcaster_core::json
