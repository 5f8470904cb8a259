// The pure readers of server replies: banners, tag stripping, the
// 100-continue rule, status lines and SHOUTcast lines.

#include "icecast/reply.hpp"

#include <gtest/gtest.h>

namespace {

namespace reply = kestrun_broadcaster_core::icecast::reply;

// Header names match in either case, values are trimmed, and an empty Server header is passed over
// for the next one. Without a usable Server header the realm of the Basic challenge serves as
// banner, unless it is empty too. Control characters are dropped, so an escape leaves only its
// printable "[31m", and the invalid byte 0xff becomes the replacement character.
TEST(Reply, ServerBannerTable) {
  struct Case {
    const char* head;
    std::optional<std::string> banner;
  };
  const Case cases[] = {
      {"HTTP/1.0 200 OK\r\nServer: Icecast 2.4.4\r\n\r\n", "Icecast 2.4.4"},
      {"HTTP/1.0 200 OK\r\nserver:   Icecast 2.5.0  \r\n\r\n", "Icecast 2.5.0"},
      {"HTTP/1.0 200 OK\r\nServer:  \r\nSERVER: second\r\n\r\n", "second"},
      {"HTTP/1.0 401 x\r\nWWW-Authenticate: Basic realm=\"Icecast2 Server\"\r\n\r\n", "Icecast2 Server"},
      {"HTTP/1.0 401 x\r\nWWW-Authenticate: Basic realm=\"\"\r\n\r\n", std::nullopt},
      {"HTTP/1.0 401 x\r\nWWW-Authenticate: Basic\r\nServer: later\r\n\r\n", "later"},
      {"HTTP/1.0 200 OK\r\n\r\n", std::nullopt},
      {"Server: the status line is no header\r\n\r\n", std::nullopt},
      {"HTTP/1.0 200 OK\r\nServer: bad\x01\x1b[31m\xff name\r\n\r\n", "bad[31m\xef\xbf\xbd name"},
  };
  for (const auto& c : cases) EXPECT_EQ(reply::server_banner(c.head), c.banner) << c.head;
  // A banner of 100 characters is cut to 80, which bounds what a server can put into messages.
  const std::string long_banner = "HTTP/1.0 200 OK\r\nServer: " + std::string(100, 'b') + "\r\n\r\n";
  EXPECT_EQ(reply::server_banner(long_banner), std::string(80, 'b'));
}

// A tag counts as a blank, then runs of blanks shrink to one and the ends are trimmed: "x<br/>y"
// gives "x y". A lone '>' disappears as well, and a tag that is never closed swallows the rest of
// the text.
TEST(Reply, StripTagsTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"<html><body><h1>Mountpoint in use</h1></body></html>", "Mountpoint in use"},
      {"a > b", "a b"},
      {"  many \t\n spaces  ", "many spaces"},
      {"unclosed <tag and text", "unclosed"},
      {"x<br/>y", "x y"},
      {"caf\xc3\xa9 <b>ok</b>", "caf\xc3\xa9 ok"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(reply::strip_tags(in), out) << in;
}

// True only for plain Icecast from 2.5 on. The numbers are compared as numbers, so 10.0 passes; a
// bare "3" is enough while a bare "2" is not, a KH build fails whatever its version, and a number
// too large to hold counts as unknown.
TEST(Reply, ContinueIsFinalTable) {
  const std::pair<const char*, bool> cases[] = {
      {"Icecast 2.5.0", true},     {"icecast 2.5", true},        {"Icecast 3", true},
      {"Icecast 2.4.4", false},    {"Icecast 2.5.0-kh22", false}, {"Icecast-KH 2.6", false},
      {"Icecast", false},          {"Icecast 2", false},          {"Icecast 1.9", false},
      {"SHOUTcast 2.6", false},    {"Icecast 10.0", true},        {"Icecast 99999999999999999999", false},
  };
  for (const auto& [banner, final_] : cases) EXPECT_EQ(reply::continue_is_final(banner), final_) << banner;
}

// The slash decides whether a line is HTTP at all: "HTTP/ 200 OK" is read, "HTTP 200 OK" is
// unexpected. The status has to fit 16 bits, so 65535 is kept and 65536 makes the line bad.
TEST(Reply, StatusLineTable) {
  using K = reply::StatusLine::Kind;
  struct Case {
    const char* head;
    K kind;
    std::uint16_t status;
    const char* reason;
  };
  const Case cases[] = {
      {"HTTP/1.0 200 OK\r\n\r\n", K::Http, 200, "OK"},
      {"HTTP/1.1 403   Mountpoint   in use\r\n\r\n", K::Http, 403, "Mountpoint in use"},
      {"HTTP/1.0 +401\r\n\r\n", K::Http, 401, ""},
      {"HTTP/1.0 65535 x\r\n\r\n", K::Http, 65535, "x"},
      {"HTTP/1.0 65536 x\r\n\r\n", K::Bad, 0, ""},
      {"HTTP/1.0\r\n\r\n", K::Bad, 0, ""},
      {"HTTP/ 200 OK\r\n\r\n", K::Http, 200, "OK"},
      {"HTTP 200 OK\r\n\r\n", K::Unexpected, 0, ""},
      {"ICY 200 OK\r\n\r\n", K::Icy, 0, ""},
      {"ICY\r\n\r\n", K::Icy, 0, ""},
      {"IC 200\r\n\r\n", K::Unexpected, 0, ""},
      {"", K::Unexpected, 0, ""},
  };
  for (const auto& c : cases) {
    const auto s = reply::parse_status_line(c.head);
    EXPECT_EQ(s.kind, c.kind) << c.head;
    // Status and reason mean something only for an HTTP line; in the other rows they just fill the
    // struct.
    if (c.kind == K::Http) {
      EXPECT_EQ(s.status, c.status) << c.head;
      EXPECT_EQ(s.reason, c.reason) << c.head;
    }
  }
  // The line would be 108 characters, 8 for "ICY 401 " and 100 for the rest, and is kept to 80.
  EXPECT_EQ(reply::parse_status_line("ICY 401 " + std::string(100, 'x') + "\r\n").line.size(), 80u);
}

TEST(Reply, HeadsAndBodies) {
  // The length includes the blank line: 15 characters of status line and 4 of line ends make 19,
  // where the body starts.
  EXPECT_EQ(reply::head_length("HTTP/1.0 200 OK\r\n\r\nbody"), 19u);
  EXPECT_EQ(reply::head_length("HTTP/1.0 200 OK\r\n"), std::nullopt);
  EXPECT_TRUE(reply::is_interim("HTTP/1.1 100 Continue\r\n\r\n"));
  EXPECT_FALSE(reply::is_interim("HTTP/1.1 200 OK\r\n\r\n"));
  EXPECT_FALSE(reply::is_interim("ICY 100 x\r\n\r\n"));
  EXPECT_EQ(reply::body_limit("HTTP/1.0 500 x\r\ncontent-length: 10\r\n\r\n"), 10u);
  // 4096 is both the ceiling and the fallback: a larger, unreadable or absent length ends up
  // there, and only a smaller one lowers it.
  EXPECT_EQ(reply::body_limit("HTTP/1.0 500 x\r\nContent-Length: 99999\r\n\r\n"), 4096u);
  EXPECT_EQ(reply::body_limit("HTTP/1.0 500 x\r\nContent-Length: ten\r\n\r\n"), 4096u);
  EXPECT_EQ(reply::body_limit("HTTP/1.0 500 x\r\n\r\n"), 4096u);
  // Two bytes are needed: a record type of handshake (0x16) or alert (0x15), then the major
  // version 3. Application data (0x17) cannot open a conversation and does not count.
  EXPECT_TRUE(reply::starts_tls_record(std::string("\x16\x03", 2)));
  EXPECT_TRUE(reply::starts_tls_record(std::string("\x15\x03\x01", 3)));
  EXPECT_FALSE(reply::starts_tls_record(std::string("\x17\x03", 2)));
  EXPECT_FALSE(reply::starts_tls_record("\x16"));
}

// Only the beginning counts, and its case matters: "OK" accepts whatever follows it, "HTTP/" needs
// its slash, and everything else is a refusal.
TEST(Reply, ShoutcastLineTable) {
  using K = reply::ShoutcastAnswer::Kind;
  const std::pair<const char*, K> cases[] = {
      {"OK", K::Accepted},           {"OK2", K::Accepted},       {"OKAY whatever", K::Accepted},
      {"O", K::Refused},             {"ok", K::Refused},         {"invalid password", K::Refused},
      {"HTTP/1.0 200 OK", K::HttpReply}, {"HTTP/", K::HttpReply}, {"HTTP", K::Refused},
  };
  for (const auto& [line, kind] : cases) EXPECT_EQ(reply::shoutcast_line(line).kind, kind) << line;
  const auto first = reply::first_nonblank_line("\r\n  \r\nOK2\r\nicy-caps:11\r\n");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->line, "OK2");
  // A line without its line end may still be growing, so it is not reported yet.
  EXPECT_EQ(reply::first_nonblank_line("\r\n\r\nOK"), std::nullopt);
}

}  // namespace
