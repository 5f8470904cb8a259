/*
 * Turns the raw bytes of a now-playing file into UTF-8, reduces that text to one title line and
 * picks the title to show. Decoding tries a byte-order mark first, then valid UTF-8, and takes the
 * single-byte table last, because that table accepts every input and would hide the other two.
 * Decoded text is meant to pass through clean_title before it reaches resolve as the file's title.
 * No function here keeps state between calls.
 */
#include "title/decode.hpp"

#include "util/text.hpp"

#include <array>
#include <cstdint>

namespace kestrun_broadcaster_core::title {
namespace {

// Windows-1252 for 0x80..0x9F. The five bytes the code page leaves undefined
// keep their Latin-1 value (a C1 control), so every byte still yields exactly
// one character; the title cleaner drops those controls afterwards.
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  //
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  //
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  //
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

std::string decode_cp1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    // Only 0x80..0x9F goes through the table; other bytes equal their code point. Thus 0x93 reads
    // entry 19 and gives U+201C, while 0xE9 stays U+00E9.
    const char32_t c = (b >= 0x80 && b <= 0x9F) ? kCp1252High[b - 0x80] : b;
    util::append_utf8(out, c);
  }
  return out;
}

// Drops a multi-byte sequence that the end of `bytes` leaves unfinished.
std::string_view drop_cut_utf8(std::string_view bytes) {
  const std::size_t n = bytes.size();
  // A UTF-8 sequence has at most four bytes, so an unfinished one can show no more than three.
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto b = static_cast<unsigned char>(bytes[n - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    // With "ab" followed by E2 82, the first step passes over 82, the second finds E2 still
    // lacking a byte, and "ab" is returned.
    if (util::decode_utf8_at(bytes, n - back).incomplete) return bytes.substr(0, n - back);
    break;
  }
  return bytes;
}

std::string decode_utf8(std::string_view bytes) {
  return util::to_utf8_lossy(bytes);
}

std::string decode_utf16(std::string_view bytes, bool big_endian, bool cut) {
  const auto unit_at = [&](std::size_t i) -> char16_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<char16_t>(big_endian ? (a << 8) | b : (b << 8) | a);
  };
  std::size_t units = bytes.size() / 2;
  const bool odd_byte = bytes.size() % 2 != 0;
  if (cut && units > 0) {
    const char16_t last = unit_at((units - 1) * 2);
    if (last >= 0xD800 && last <= 0xDBFF) --units;  // its partner lies beyond the cut
  }
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t u = 0; u < units; ++u) {
    const char16_t c = unit_at(u * 2);
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (u + 1 < units) {
        const char16_t d = unit_at((u + 1) * 2);
        if (d >= 0xDC00 && d <= 0xDFFF) {
          // Each half carries ten bits: D83C DFB5 gives 0x10000 + 0xF000 + 0x3B5, which is
          // U+1F3B5.
          util::append_utf8(out, 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) +
                                     (static_cast<char32_t>(d) - 0xDC00));
          ++u;
          continue;
        }
      }
      // The unit after a lone high surrogate is not consumed, so the next round still decodes it
      // in its own right.
      util::append_utf8(out, 0xFFFD);
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      util::append_utf8(out, 0xFFFD);
    } else {
      util::append_utf8(out, c);
    }
  }
  // A dangling half unit is malformed, unless the cut made it.
  if (odd_byte && !cut) util::append_utf8(out, 0xFFFD);
  return out;
}

bool starts_with_bytes(std::string_view s, std::initializer_list<unsigned char> prefix) {
  if (s.size() < prefix.size()) return false;
  std::size_t i = 0;
  for (unsigned char p : prefix) {
    if (static_cast<unsigned char>(s[i++]) != p) return false;
  }
  return true;
}

}  // namespace

std::string decode_now_playing(std::string_view bytes, bool cut) {
  if (starts_with_bytes(bytes, {0xEF, 0xBB, 0xBF})) {
    std::string_view rest = bytes.substr(3);
    // The mark settles the encoding: malformed bytes after it become U+FFFD and never lead to the
    // Windows-1252 fallback.
    return decode_utf8(cut ? drop_cut_utf8(rest) : rest);
  }
  if (starts_with_bytes(bytes, {0xFF, 0xFE})) return decode_utf16(bytes.substr(2), false, cut);
  if (starts_with_bytes(bytes, {0xFE, 0xFF})) return decode_utf16(bytes.substr(2), true, cut);
  const std::string_view body = cut ? drop_cut_utf8(bytes) : bytes;
  bool valid = true;
  std::u32string cps = util::decode_utf8_lossy(body, &valid);
  if (valid) return util::encode_utf8(cps);
  // This takes the untrimmed `bytes`, since in a single-byte encoding the last byte is a whole
  // character even at a cut.
  return decode_cp1252(bytes);
}

std::optional<std::string> clean_title(std::string_view text) {
  std::size_t start = 0;
  // The bound includes text.size() so that a final line feed leads to one last empty line; the
  // break below then ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    bool blank = true;
    for (char32_t c : util::decode_utf8_lossy(line)) {
      if (!util::is_unicode_space(c)) {
        blank = false;
        break;
      }
    }
    if (!blank) {
      std::string cleaned = util::sanitize_line(line, kTitleMaxChars);
      if (cleaned.empty()) return std::nullopt;
      return cleaned;
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  return std::nullopt;
}

Resolved resolve(const std::optional<std::string>& manual, const std::optional<std::string>& file,
                 const std::optional<std::string>& programme, bool programme_fallback) {
  if (manual) {
    if (auto t = clean_title(*manual)) return {std::move(t), TitleSource::Manual};
  }
  // Presence alone decides here, and nothing is cleaned, so the caller must pass a title that
  // clean_title has already handled.
  if (file) return {file, TitleSource::NowPlayingFile};
  if (programme_fallback && programme) {
    if (auto t = clean_title(*programme)) return {std::move(t), TitleSource::Programme};
  }
  return {std::nullopt, TitleSource::None};
}

}  // namespace kestrun_broadcaster_core::title
