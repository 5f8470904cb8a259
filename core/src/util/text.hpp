#pragma once
// Text helpers shared by titles, server replies and profile fields.

#include <cstddef>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace kestrun_broadcaster_core::util {

inline constexpr std::size_t kNoCap = std::numeric_limits<std::size_t>::max();

// A single line: control characters (Cc), the line and paragraph separators
// and the bidirectional marks and overrides dropped, Unicode white space trimmed,
// at most `max_chars` characters (code points, not bytes), trimmed again at the
// end. Invalid UTF-8 is read with U+FFFD in place of each bad sequence.
std::string sanitize_line(std::string_view text, std::size_t max_chars = kNoCap);

// `sanitize_line` with a cap, and whether the cap cut anything off (the
// cleaned text was longer): a caller warns once about a value it shortened.
struct CleanText {
  std::string text;
  bool cut = false;
};
CleanText clean_capped(std::string_view text, std::size_t max_chars);

// Whether a text may be written as an HTTP header value: no control character
// but tab (nothing below U+0020 but U+0009, no U+007F), so it can neither end
// the header line nor start another.
bool is_header_safe(std::string_view value);

// Whether a text holds a control character: C0, DEL or C1 (U+0080..U+009F).
bool has_control_character(std::string_view text);

// Every occurrence of each non-empty secret replaced by "[redacted]".
std::string redact(std::string text, std::initializer_list<std::string_view> secrets);

// A text from a peer for a status, the snapshot or a log line: the secrets
// redacted, cleaned with `sanitize_line`, then cut to `max_chars`. Redacted
// first as given, since cleaning would take a secret's own tab or control
// character out of its echo; then the cleaned whole with each secret cleaned
// the same way, which finds one that control characters were splitting; and
// all before the cut, so no prefix of a secret is left at the end.
std::string clean_peer_text(std::string_view text, std::size_t max_chars,
                            std::initializer_list<std::string_view> secrets = {});

// Whether a text has more than `max_chars` characters (code points, each
// invalid sequence as one), without decoding more than it needs.
bool longer_than(std::string_view text, std::size_t max_chars);

// The first `max_chars` characters of a text (code points, each invalid
// sequence as one), never ending inside a sequence.
std::string_view first_chars(std::string_view text, std::size_t max_chars);

// A value for a log line: at most `max_chars` characters, and when longer
// the first ones followed by "…(N more)" with the number of characters cut.
// Not escaped: `append_debug_quoted` or the log's own quoting does that.
std::string cut_for_log(std::string_view text, std::size_t max_chars = 200);

// Unicode White_Space property.
bool is_unicode_space(char32_t c);

// One UTF-8 sequence at `at` (< text.size()): its code point and length, or
// for an invalid one U+FFFD and the length of its longest valid-looking
// prefix (at least one byte). `incomplete`: the text ends inside a sequence
// that was valid so far.
struct Utf8Step {
  char32_t cp;
  std::size_t len;
  bool valid;
  bool incomplete;
};
Utf8Step decode_utf8_at(std::string_view text, std::size_t at);

// Decodes UTF-8 into code points, each invalid sequence as U+FFFD. Returns false
// in `valid` (when given) if anything was replaced.
std::u32string decode_utf8_lossy(std::string_view text, bool* valid = nullptr);
void append_utf8(std::string& out, char32_t c);
bool is_valid_utf8(std::string_view text);
// The text itself when it is valid UTF-8, else with each invalid sequence
// replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view text);
std::string encode_utf8(std::u32string_view text);

// Trims Unicode white space at both ends (invalid UTF-8 read lossily).
std::string trim_unicode(std::string_view text);
// The same without changing a byte: a malformed sequence is not white space.
std::string_view trim_unicode_space(std::string_view text);

// A text quoted for a log field or an error message: double quotes around it,
// quotes and backslashes escaped, \n \r \t \0, other control characters as
// \u{1b}; everything else as it is, so one value stays on one line.
void append_debug_quoted(std::string& out, std::string_view text);

// Trims ASCII white space at both ends.
std::string_view trim_ascii(std::string_view text);

// ASCII letters compared and lowered without regard to case; every other
// byte as it is.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool ascii_iequals(std::string_view a, std::string_view b);
std::string ascii_lower(std::string_view text);

// Counts code points of valid UTF-8.
std::size_t utf8_length(std::string_view text);

}  // namespace kestrun_broadcaster_core::util
