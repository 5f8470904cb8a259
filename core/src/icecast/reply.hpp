#pragma once
// Reading what a streaming server answers to a source login: the reply head
// of an Icecast server (status line, banner, error body) and the one-line
// answer of a SHOUTcast server. Pure functions over bytes, so they build in
// the parsing library and can be fuzzed; the transport does the I/O.
//
// Every text taken from a reply passes through util::sanitize_line before it
// is handed out, so a server cannot put control characters into a status,
// a log line or the window.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrun_broadcaster_core::icecast::reply {

// Limits on what is read of a reply.
inline constexpr std::size_t kMaxHead = 16384;
inline constexpr std::size_t kMaxBody = 4096;
inline constexpr std::size_t kMaxShoutcastLine = 4096;

// True when the bytes start like a TLS record (an alert or a handshake):
// a plain request was answered by a TLS server.
bool starts_tls_record(std::string_view buffered);

// The length of the head (up to and including the first CR LF CR LF), or
// none when the bytes hold no complete head yet.
std::optional<std::size_t> head_length(std::string_view buffered);

// An interim (1xx) reply head: "HTTP/" and a status whose first digit is 1.
bool is_interim(std::string_view head);

// The server's banner: the first non-empty Server header, else the realm of
// the first WWW-Authenticate header; sanitised to 80 characters.
std::optional<std::string> server_banner(std::string_view head);

// Whether an interim reply from a server with this banner ends the
// handshake at once: Icecast 2.5 or later, except the "-kh" family, which
// may still refuse after its 100 Continue.
bool continue_is_final(std::string_view banner);

// The body limit of an error reply: the first usable Content-Length, at most
// kMaxBody; kMaxBody without one.
std::size_t body_limit(std::string_view head);

// Tags dropped ("<" to ">", the ">" read as a space) and white space collapsed.
std::string strip_tags(std::string_view text);

struct StatusLine {
  enum class Kind {
    Http,        // a status and a reason phrase
    Icy,         // a SHOUTcast-style "ICY" status line
    Bad,         // "HTTP/..." without a readable status
    Unexpected,  // not an HTTP reply at all
  };
  Kind kind = Kind::Unexpected;
  std::uint16_t status = 0;
  std::string reason;  // Http: the words after the status, single-spaced
  std::string line;    // the status line, sanitised to 80 characters
};

// Reads the status line (the head's first line) of a final reply.
StatusLine parse_status_line(std::string_view head);

struct ShoutcastAnswer {
  enum class Kind {
    Accepted,   // "OK..."
    HttpReply,  // an HTTP status line: the server speaks HTTP
    Refused,    // anything else
  };
  Kind kind = Kind::Refused;
  // HttpReply: the line sanitised to 80 characters; Refused: to 120.
  std::string line;
};

// Judges the first non-blank line a SHOUTcast server answered (already
// trimmed).
ShoutcastAnswer shoutcast_line(std::string_view line);

// The first line of `buffered` that is not blank, decoded and trimmed, and
// how many bytes it and the blank lines before it took; none until a line
// feed ends a non-blank line.
struct FirstLine {
  std::string line;
  std::size_t consumed = 0;
};
std::optional<FirstLine> first_nonblank_line(std::string_view buffered);

}  // namespace kestrun_broadcaster_core::icecast::reply
