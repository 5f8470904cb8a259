#pragma once
// The pure half of the now-playing title: turning the file's bytes into text,
// cleaning a title and choosing among the manual title, the file and the
// programme. Nothing here touches the file system or threads, so the parsing
// library (and its fuzzers) can carry it.

#include "api/status.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrun_broadcaster_core::title {

using api::TitleSource;

// Titles are cut to this many characters (code points).
inline constexpr std::size_t kTitleMaxChars = 256;

// Decodes the content of a now-playing file into UTF-8: by its byte-order mark
// (UTF-8, UTF-16 LE, UTF-16 BE), else as UTF-8 when it is valid UTF-8, else as
// Windows-1252 with every byte becoming a character. Never fails: malformed
// sequences become U+FFFD.
//
// `cut` says that `bytes` is only the beginning of a longer file (the reader
// stops early); a sequence left incomplete by the cut is then dropped, so that
// a large UTF-8 file is not taken for Windows-1252 because of its last byte.
std::string decode_now_playing(std::string_view bytes, bool cut = false);

// The first line that is not blank, as a single clean line of at most 256
// characters; nothing when there is no such line or it cleans to nothing (later
// lines are then not tried). Lines end at a line feed; a carriage return before
// it belongs to the break, a lone one does not break the line.
std::optional<std::string> clean_title(std::string_view text);

struct Resolved {
  std::optional<std::string> current;
  TitleSource source = TitleSource::None;
  bool operator==(const Resolved&) const = default;
};

// First match wins: the cleaned manual title, the file's title as given, the
// cleaned programme name when the fallback is on, else nothing. A manual title
// that cleans to nothing does not hide the others.
Resolved resolve(const std::optional<std::string>& manual, const std::optional<std::string>& file,
                 const std::optional<std::string>& programme, bool programme_fallback);

}  // namespace kestrun_broadcaster_core::title
