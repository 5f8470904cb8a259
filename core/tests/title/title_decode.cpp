// Decoding the now-playing file, cleaning titles and choosing the current one.

#include "title/decode.hpp"

#include "util/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace title = kestrun_broadcaster_core::title;
namespace util = kestrun_broadcaster_core::util;
using title::TitleSource;

// Takes ints so that values above 0x7F need no cast at the call.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// Writes code units, not characters: a surrogate pair stays two units in order, and a lone
// surrogate passes through for the malformed cases. U+00E9 becomes E9 00 in little endian and 00
// E9 in big endian.
std::string utf16(std::u16string_view text, bool big_endian, bool bom = true) {
  std::string out;
  auto put = [&](char16_t u) {
    const char hi = static_cast<char>(u >> 8);
    const char lo = static_cast<char>(u & 0xFF);
    if (big_endian) {
      out.push_back(hi);
      out.push_back(lo);
    } else {
      out.push_back(lo);
      out.push_back(hi);
    }
  };
  // The mark goes through the same byte order as the text, giving FF FE or FE FF.
  if (bom) put(0xFEFF);
  for (char16_t u : text) put(u);
  return out;
}

// A mark settles the encoding, so bad bytes after it become U+FFFD: E9 does in the marked
// "a\xe9z". Without a mark, one invalid sequence sends the whole text through Windows-1252, where
// E9 is "é".
TEST(TitleDecode, ByMarkThenUtf8ThenWindows1252) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Some literals are split because a hex escape takes in all hex digits after it: "\xbf" followed
  // directly by "Caf" would read the C, a and f as part of the number.
  const std::vector<Case> cases = {
      {"plain ascii", "Artist - Song", "Artist - Song"},
      {"plain utf-8", "Caf\xc3\xa9 \xe2\x82\xac", "Caf\xc3\xa9 \xe2\x82\xac"},
      {"utf-8 mark", "\xef\xbb\xbf" "Caf\xc3\xa9", "Caf\xc3\xa9"},
      {"utf-8 mark, malformed rest", "\xef\xbb\xbf" "a\xe9z", "a\xef\xbf\xbdz"},
      {"utf-16 le", utf16(u"Caf\u00e9 \u20ac", false), "Caf\xc3\xa9 \xe2\x82\xac"},
      {"utf-16 be", utf16(u"Caf\u00e9 \u20ac", true), "Caf\xc3\xa9 \xe2\x82\xac"},
      {"utf-16 le pair", utf16(u"\U0001F600!", false), "\xf0\x9f\x98\x80!"},
      {"utf-16 be lone high surrogate", utf16(u"a\xd83d" u"b", true), "a\xef\xbf\xbd" "b"},
      {"utf-16 le lone low surrogate", utf16(u"a\xde00", false), "a\xef\xbf\xbd"},
      {"utf-16 odd byte", utf16(u"ab", false) + "x", "ab\xef\xbf\xbd"},
      {"utf-16 mark only", bytes({0xFF, 0xFE}), ""},
      {"windows-1252", "Caf\xe9 \x80 \x93x\x94", "Caf\xc3\xa9 \xe2\x82\xac \xe2\x80\x9cx\xe2\x80\x9d"},
      {"mark cut short is not a mark", bytes({0xEF, 0xBB}), "\xc3\xaf\xc2\xbb"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(title::decode_now_playing(c.in), c.want) << c.name;
}

TEST(TitleDecode, Windows1252GivesEveryByteACharacter) {
  // Bytes 0x80..0xFF alone are never valid UTF-8, so each goes through the
  // code page, and each must come out as exactly one character.
  const char32_t high[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                             0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                             0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                             0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string all;
  std::u32string want;
  for (int b = 0x80; b <= 0xFF; ++b) {
    all.push_back(static_cast<char>(b));
    // 0x80 takes high[0], U+20AC, and 0x9F takes high[31], U+0178; from 0xA0 on, byte and code
    // point are equal. The five bytes without a Windows-1252 character, such as 0x81, keep their
    // own value.
    want.push_back(b <= 0x9F ? high[b - 0x80] : static_cast<char32_t>(b));
  }
  bool valid = false;
  // Comparing code points rather than bytes shows one character for each input byte, 128 in all.
  EXPECT_EQ(util::decode_utf8_lossy(title::decode_now_playing(all), &valid), want);
  EXPECT_TRUE(valid);
  // ASCII among them stays itself.
  EXPECT_EQ(title::decode_now_playing("A\xe9Z"), "A\xc3\xa9Z");
}

// The second argument says the input was cut off at its end. An unfinished last character is then
// dropped instead of counting against UTF-8.
TEST(TitleDecode, ACutThroughACharacterDoesNotChangeTheEncoding) {
  // "é" is two bytes; the cut leaves the first of them dangling at the end.
  const std::string text = "Caf\xc3\xa9 Caf\xc3";
  EXPECT_EQ(title::decode_now_playing(text, true), "Caf\xc3\xa9 Caf");
  EXPECT_EQ(title::decode_now_playing("\xef\xbb\xbf" + text, true), "Caf\xc3\xa9 Caf");
  // Without the cut the same bytes are not UTF-8.
  EXPECT_EQ(title::decode_now_playing(text, false), "Caf\xc3\x83\xc2\xa9 Caf\xc3\x83");
  // A four-byte character cut after three bytes, and a complete one.
  EXPECT_EQ(title::decode_now_playing("a\xf0\x9f\x98", true), "a");
  // The flag alone removes nothing: a character that is whole at the end stays.
  EXPECT_EQ(title::decode_now_playing("a\xf0\x9f\x98\x80", true), "a\xf0\x9f\x98\x80");
  // UTF-16: a half unit and a high surrogate whose partner lies past the cut.
  EXPECT_EQ(title::decode_now_playing(utf16(u"ab", true) + std::string(1, '\0'), true), "ab");
  // Uncut, the lone surrogate would become U+FFFD, as in the table above.
  EXPECT_EQ(title::decode_now_playing(utf16(u"ab\xd83d", false), true), "ab");
  // A cut does not excuse malformed bytes before it.
  EXPECT_EQ(title::decode_now_playing("\xe9t\xc3", true), "\xc3\xa9t\xc3\x83");
}

// The first line that is not blank is chosen, then stripped of control characters, cut to 256
// characters and trimmed.
TEST(TitleClean, Table) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  const std::string long_line(300, 'x');
  // A line of control characters alone is not blank, so it is chosen, ends up empty and gives no
  // title; the next line is not tried. The limit counts characters: 255 letters and "é" are 257
  // bytes and stay whole. With 255 letters and two blanks the cut leaves one blank, which is
  // trimmed too.
  const std::vector<Case> cases = {
      {"Artist - Song\nAlbum\nYear", "Artist - Song"},
      {"Artist - Song\r\nAlbum", "Artist - Song"},
      {"\n  \n\t\r\n   Real title  \nnext", "Real title"},
      {"\xe2\x80\x83\xc2\xa0\nTitle", "Title"},  // Unicode blanks make a line blank
      {"\x01\x02\x7f\nLater title", std::nullopt},
      {"one\rtwo\rthree", "onetwothree"},
      {"tab\there", "tabhere"},
      {long_line, std::string(256, 'x')},
      {std::string(255, 'y') + "  zz", std::string(255, 'y')},
      {std::string(256, 'e') + "\xc3\xa9", std::string(256, 'e')},
      {std::string(255, 'e') + "\xc3\xa9" + "more", std::string(255, 'e') + "\xc3\xa9"},
      {"", std::nullopt},
      {"   \n \r\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(title::clean_title(c.in), c.want) << c.in;
}

// A carriage return does not end a line, so the forty pieces run together once it is removed.
TEST(TitleClean, CarriageReturnOnlyFileIsOneTitleCutTo256) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "line " + std::to_string(i) + "\r";
  const auto t = title::clean_title(text);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->size(), 256u);
  EXPECT_EQ(t->substr(0, 12), "line 0line 1");
}

// The order is manual, file, programme, and a value that cleans to nothing passes the turn on. The
// fallback flag concerns the programme alone; a manual title wins with it off.
TEST(TitleResolve, Table) {
  using O = std::optional<std::string>;
  struct Case {
    O manual, file, programme;
    bool fallback;
    title::Resolved want;
  };
  // Manual and programme texts are cleaned here, but the file's title is taken as given, blanks
  // included, so its caller must have cleaned it.
  const std::vector<Case> cases = {
      {"  Live  ", "From file", "Morning", true, {"Live", TitleSource::Manual}},
      {"   ", "From file", "Morning", true, {"From file", TitleSource::NowPlayingFile}},
      {"\x01", std::nullopt, "Morning", true, {"Morning", TitleSource::Programme}},
      {std::nullopt, "  kept as given ", "Morning", true, {"  kept as given ", TitleSource::NowPlayingFile}},
      {std::nullopt, std::nullopt, " Morning\nshow ", true, {"Morning", TitleSource::Programme}},
      {std::nullopt, std::nullopt, "Morning", false, {std::nullopt, TitleSource::None}},
      {std::nullopt, std::nullopt, "  ", true, {std::nullopt, TitleSource::None}},
      {std::nullopt, std::nullopt, std::nullopt, true, {std::nullopt, TitleSource::None}},
      {"Manual\nsecond", std::nullopt, std::nullopt, false, {"Manual", TitleSource::Manual}},
  };
  for (const auto& c : cases) {
    // Title and source are compared together, so the right text credited to the wrong source fails
    // as well. An absent input prints as "-".
    EXPECT_EQ(title::resolve(c.manual, c.file, c.programme, c.fallback), c.want)
        << c.manual.value_or("-") << " | " << c.file.value_or("-") << " | " << c.programme.value_or("-");
  }
}

}  // namespace
