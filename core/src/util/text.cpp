/*
 * Decodes, cleans, cuts and escapes text that may hold malformed UTF-8. The code-point work rests
 * on `decode_utf8_at`, which consumes at least one byte per step, so the loops that advance by its
 * `len` always end. Cleaning decodes to code points, filters and trims those, and encodes them
 * again, so its result is valid UTF-8; the checking and cutting helpers walk the bytes in place
 * instead. There is no shared state, and returned views point into the caller's text, which must
 * outlive them.
 */
#include "util/text.hpp"

namespace kestrun_broadcaster_core::util {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The caller must keep `i` below `s.size()`, since the first byte is read unchecked. The lead byte
// fixes the length and gives the top bits, then each continuation byte adds six: E2 82 AC starts
// with 2, becomes 0x82, then 0x20AC.
Utf8Step decode_utf8_at(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return Utf8Step{b0, 1, true, false};
  int len = 0;
  char32_t cp = 0;
  // C0 and C1 could only start overlong forms and F5 upwards would pass U+10FFFF, so these, like a
  // stray continuation byte, keep `len` at 0.
  if (b0 >= 0xC2 && b0 <= 0xDF) { len = 2; cp = b0 & 0x1F; }
  else if (b0 >= 0xE0 && b0 <= 0xEF) { len = 3; cp = b0 & 0x0F; }
  else if (b0 >= 0xF0 && b0 <= 0xF4) { len = 4; cp = b0 & 0x07; }
  if (len == 0) return Utf8Step{0xFFFD, 1, false, false};
  // Take the longest valid prefix; an invalid one is replaced as a whole
  // (the "maximal subpart" rule), so a bad byte never swallows good ones.
  // Overlongs and surrogates are refused as early as the second byte allows,
  // which is all the checking they need.
  for (std::size_t k = 1; k < static_cast<std::size_t>(len); ++k) {
    // `k` counts the bytes accepted so far: a text ending in E2 82 gives length 2 and
    // `incomplete`.
    if (i + k >= s.size()) return Utf8Step{0xFFFD, k, false, true};
    const unsigned char b = byte(i + k);
    bool good = (b & 0xC0) == 0x80;
    // Only the second byte can reveal these: after E0 or F0 a low one means an overlong form,
    // after ED a high one means a surrogate, and after F4 a high one passes U+10FFFF.
    if (good && k == 1) {
      if (b0 == 0xE0 && b < 0xA0) good = false;
      if (b0 == 0xED && b > 0x9F) good = false;
      if (b0 == 0xF0 && b < 0x90) good = false;
      if (b0 == 0xF4 && b > 0x8F) good = false;
    }
    if (!good) return Utf8Step{0xFFFD, k, false, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return Utf8Step{cp, static_cast<std::size_t>(len), true, false};
}

std::u32string decode_utf8_lossy(std::string_view s, bool* valid) {
  std::u32string out;
  // Each step eats at least one byte, so the byte count is enough room for the code points.
  out.reserve(s.size());
  bool ok = true;
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step step = decode_utf8_at(s, i);
    ok = ok && step.valid;
    out.push_back(step.cp);
    i += step.len;
  }
  if (valid) *valid = ok;
  return out;
}

// Picks the length by range alone and does not check for surrogates or values above U+10FFFF; what
// `decode_utf8_at` yields is never either. U+2026 takes the three-byte branch and becomes E2 80
// A6.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view text) {
  // Every JSON text written passes here: checked in place, with no copy.
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = decode_utf8_at(text, i);
    if (!step.valid) return false;
    i += step.len;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view text) {
  bool valid = true;
  std::u32string cps = decode_utf8_lossy(text, &valid);
  return valid ? std::string(text) : encode_utf8(cps);
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  // A lower bound: the string grows further when characters need more than one byte.
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

namespace {

// Dropped from a line besides the control characters: the line and
// paragraph separators break it as a line feed would, and the directional
// marks and overrides make a shown text read in another order than it holds.
bool breaks_line(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x061C || c == 0x200E ||
         c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string sanitize_line(std::string_view text, std::size_t max_chars) {
  std::u32string cps = decode_utf8_lossy(text);
  std::u32string kept;
  kept.reserve(cps.size());
  for (char32_t c : cps) {
    // Dropped, not replaced by a space: "a", tab, "b" becomes "ab".
    if (breaks_line(c)) continue;
    kept.push_back(c);
  }
  std::size_t b = 0;
  std::size_t e = kept.size();
  while (b < e && is_unicode_space(kept[b])) ++b;
  while (e > b && is_unicode_space(kept[e - 1])) --e;
  // The cut can expose a space inside the text, hence the second trim below: "ab cd" capped at 3
  // is "ab " and ends as "ab". The sum cannot overflow, as it stays below the old `e`.
  if (e - b > max_chars) e = b + max_chars;
  while (e > b && is_unicode_space(kept[e - 1])) --e;
  return encode_utf8(std::u32string_view(kept).substr(b, e - b));
}

CleanText clean_capped(std::string_view text, std::size_t max_chars) {
  std::string whole = sanitize_line(text);
  // `utf8_length` is exact here because `sanitize_line` returns valid UTF-8.
  if (utf8_length(whole) <= max_chars) return {std::move(whole), false};
  return {sanitize_line(whole, max_chars), true};
}

bool is_header_safe(std::string_view value) {
  for (char c : value) {
    // Plain `char` may be signed; without the cast, bytes from 0x80 up could compare as below 0x20
    // and be refused.
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7f) return false;
  }
  return true;
}

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // C1 controls, U+0080..U+009F, in UTF-8.
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

std::string redact(std::string text, std::initializer_list<std::string_view> secrets) {
  static constexpr std::string_view kRedacted = "[redacted]";
  for (std::string_view secret : secrets) {
    if (secret.empty()) continue;
    // The search resumes after the inserted marker, so a secret that is itself part of
    // "[redacted]" cannot make this loop run forever.
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kRedacted.size())) {
      text.replace(at, secret.size(), kRedacted);
    }
  }
  return text;
}

std::string clean_peer_text(std::string_view text, std::size_t max_chars,
                            std::initializer_list<std::string_view> secrets) {
  std::string cleaned = sanitize_line(redact(std::string(text), secrets));
  // A secret that cleans to nothing is skipped by `redact`.
  for (std::string_view secret : secrets) cleaned = redact(std::move(cleaned), {sanitize_line(secret)});
  return sanitize_line(cleaned, max_chars);
}

bool longer_than(std::string_view text, std::size_t max_chars) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); at += decode_utf8_at(text, at).len) {
    // Stops at the first character over the limit, so a long text is not walked to its end.
    if (++count > max_chars) return true;
  }
  return false;
}

std::string_view first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t at = 0;
  for (std::size_t kept = 0; kept < max_chars && at < text.size(); ++kept) at += decode_utf8_at(text, at).len;
  return text.substr(0, at);
}

std::string cut_for_log(std::string_view text, std::size_t max_chars) {
  // A byte offset on a sequence boundary, so the rest can be counted from it: "abcdef" with a
  // limit of 4 gives "abcd…(2 more)".
  const std::size_t at = first_chars(text, max_chars).size();
  if (at >= text.size()) return std::string(text);
  std::size_t more = 0;
  for (std::size_t i = at; i < text.size(); i += decode_utf8_at(text, i).len) ++more;
  std::string out = to_utf8_lossy(text.substr(0, at));
  out += "\xE2\x80\xA6(" + std::to_string(more) + " more)";
  return out;
}

std::string_view trim_unicode_space(std::string_view text) {
  // `first` equal to the text's size means that nothing but white space has been seen yet; `end`
  // moves past each other character, so inner spaces stay.
  std::size_t first = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = decode_utf8_at(text, i);
    if (!step.valid || !is_unicode_space(step.cp)) {
      if (first == text.size()) first = i;
      end = i + step.len;
    }
    i += step.len;
  }
  if (first == text.size()) return {};
  return text.substr(first, end - first);
}

std::string trim_unicode(std::string_view text) { return to_utf8_lossy(trim_unicode_space(text)); }

void append_debug_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          out.push_back('}');
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

std::string_view trim_ascii(std::string_view t) {
  const char* ws = " \t\r\n\f\v";
  const auto b = t.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  // Cannot be `npos`, since a non-space character was found above.
  const auto e = t.find_last_not_of(ws);
  return t.substr(b, e - b + 1);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (char ch : text) {
    // Counts every byte that is not a continuation byte. In malformed text a stray continuation
    // byte adds nothing, while `decode_utf8_at` would step over it as one character.
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace kestrun_broadcaster_core::util
