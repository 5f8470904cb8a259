// Feeds arbitrary bytes as a streaming server's reply to every reader of
// replies: nothing may crash, and every text handed out must be one clean
// line of valid UTF-8 within its limit.
#include "icecast/reply.hpp"
#include "util/text.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace reply = kestrun_broadcaster_core::icecast::reply;
namespace util = kestrun_broadcaster_core::util;

namespace {

// Aborts unless the text is valid UTF-8, has at most `max_chars` characters (not bytes) and holds
// no control byte, line breaks included.
void check_clean(const std::string& text, std::size_t max_chars) {
  if (!util::is_valid_utf8(text) || util::utf8_length(text) > max_chars) std::abort();
  for (const char c : text) {
    // Without the cast, a signed `char` makes 0xC3, the first byte of "é", negative and so wrongly
    // below 0x20.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)reply::starts_tls_record(bytes);
  const auto len = reply::head_length(bytes);
  const std::string_view head = len ? bytes.substr(0, *len) : bytes;
  // The size test is needed because `substr` quietly shortens a length that is too large. A head
  // found must also include its closing blank line.
  if (len && (*len > bytes.size() || head.substr(head.size() - 4) != "\r\n\r\n")) std::abort();
  (void)reply::is_interim(head);
  if (auto banner = reply::server_banner(head)) {
    check_clean(*banner, 80);
    (void)reply::continue_is_final(*banner);
  }
  if (reply::body_limit(head) > reply::kMaxBody) std::abort();
  const std::string stripped = reply::strip_tags(bytes);
  if (!util::is_valid_utf8(stripped) || stripped.find('<') != std::string::npos) std::abort();
  const auto status = reply::parse_status_line(head);
  check_clean(status.line, 80);
  // The reason has no length limit here, unlike the status line.
  if (status.kind == reply::StatusLine::Kind::Http && !util::is_valid_utf8(status.reason)) std::abort();
  if (auto first = reply::first_nonblank_line(bytes)) {
    // `consumed` may equal the input size, when the line found is the last one.
    if (first->consumed > bytes.size() || first->line.empty()) std::abort();
    const auto answer = reply::shoutcast_line(first->line);
    if (answer.kind != reply::ShoutcastAnswer::Kind::Accepted) check_clean(answer.line, 120);
  }
  return 0;
}
