#include "icecast/reply.hpp"

#include "util/text.hpp"

#include <vector>

namespace kestrun_broadcaster_core::icecast::reply {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The head's lines, each without its line end.
template <typename F>
void for_each_line(std::string_view head, F&& f) {
  std::size_t start = 0;
  while (start < head.size()) {
    std::size_t end = head.find('\n', start);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!f(line)) return;
    start = end + 1;
  }
}

// A header line split at its first colon: trimmed name and value.
bool split_header(std::string_view line, std::string_view& name, std::string_view& value) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  name = util::trim_unicode_space(line.substr(0, colon));
  value = util::trim_unicode_space(line.substr(colon + 1));
  return true;
}

// The first run of ASCII digits at or after `at`, advancing `at` past it.
std::optional<unsigned long> next_number(std::string_view text, std::size_t& at) {
  while (at < text.size() && !(text[at] >= '0' && text[at] <= '9')) ++at;
  if (at >= text.size()) return std::nullopt;
  unsigned long v = 0;
  bool overflow = false;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    if (v > 100000000UL) overflow = true;
    v = v * 10 + static_cast<unsigned long>(text[at] - '0');
    ++at;
  }
  if (overflow) return std::nullopt;
  return v;
}

}  // namespace

bool starts_tls_record(std::string_view buffered) {
  return buffered.size() >= 2 && (buffered[0] == '\x15' || buffered[0] == '\x16') && buffered[1] == '\x03';
}

std::optional<std::size_t> head_length(std::string_view buffered) {
  const std::size_t at = buffered.find("\r\n\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  return at + 4;
}

bool is_interim(std::string_view head) { return head.size() >= 10 && starts_with(head, "HTTP/") && head[9] == '1'; }

std::optional<std::string> server_banner(std::string_view head_bytes) {
  const std::string head = util::to_utf8_lossy(head_bytes);
  std::optional<std::string> server;
  std::optional<std::string_view> auth;
  bool first = true;
  for_each_line(head, [&](std::string_view line) {
    if (first) {  // the status line is no header
      first = false;
      return true;
    }
    std::string_view name;
    std::string_view value;
    if (!split_header(line, name, value)) return true;
    if (util::ascii_iequals(name, "server") && !value.empty()) {
      server = util::sanitize_line(value, 80);
      return false;
    }
    if (!auth && util::ascii_iequals(name, "www-authenticate")) auth = value;
    return true;
  });
  if (server) return server;
  if (auth) {
    const std::size_t at = auth->find("realm=");
    if (at != std::string_view::npos) {
      std::string_view realm = util::trim_unicode_space(auth->substr(at + 6));
      while (!realm.empty() && realm.front() == '"') realm.remove_prefix(1);
      while (!realm.empty() && realm.back() == '"') realm.remove_suffix(1);
      if (!realm.empty()) {
        std::string banner = util::sanitize_line(realm, 80);
        if (!banner.empty()) return banner;
      }
    }
  }
  return std::nullopt;
}

bool continue_is_final(std::string_view banner) {
  const std::string lower = util::ascii_lower(banner);
  if (lower.find("-kh") != std::string::npos || !starts_with(lower, "icecast")) return false;
  const std::string_view rest = util::trim_unicode_space(std::string_view(lower).substr(7));
  std::size_t at = 0;
  const auto major = next_number(rest, at);
  if (!major) return false;
  if (*major > 2) return true;
  if (*major < 2) return false;
  const auto minor = next_number(rest, at);
  return minor && *minor >= 5;
}

std::size_t body_limit(std::string_view head) {
  std::optional<std::size_t> limit;
  bool first = true;
  for_each_line(head, [&](std::string_view line) {
    if (first) {
      first = false;
      return true;
    }
    std::string_view name;
    std::string_view value;
    if (!split_header(line, name, value) || !util::ascii_iequals(name, "content-length")) return true;
    std::size_t v = 0;
    bool ok = !value.empty();
    for (const char c : value) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      v = v > kMaxBody ? v : v * 10 + static_cast<std::size_t>(c - '0');
    }
    if (ok) limit = std::min(v, kMaxBody);
    return false;
  });
  return limit.value_or(kMaxBody);
}

std::string strip_tags(std::string_view text_bytes) {
  const std::string text = util::to_utf8_lossy(text_bytes);
  std::string kept;
  kept.reserve(text.size());
  bool in_tag = false;
  for (const char c : text) {
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      kept += ' ';
      in_tag = false;
    } else if (!in_tag) {
      kept += c;
    }
  }
  // White space collapses to single spaces; Unicode white space too.
  std::string out;
  std::size_t i = 0;
  bool pending_space = false;
  while (i < kept.size()) {
    const util::Utf8Step step = util::decode_utf8_at(kept, i);
    const std::string_view piece(kept.data() + i, step.len);
    i += step.len;
    if (util::is_unicode_space(step.cp)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += piece;
  }
  return out;
}

StatusLine parse_status_line(std::string_view head_bytes) {
  const std::string head = util::to_utf8_lossy(head_bytes);
  std::string_view line = head;
  if (const std::size_t nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

  StatusLine out;
  out.line = util::sanitize_line(line, 80);
  const auto w = words(line);
  const std::string_view first = w.empty() ? std::string_view() : w[0];
  if (first.size() >= 3 && starts_with(first, "ICY")) {
    out.kind = StatusLine::Kind::Icy;
    return out;
  }
  if (first.size() > 4 && starts_with(first, "HTTP/")) {
    std::string_view code = w.size() > 1 ? w[1] : std::string_view();
    if (!code.empty() && code.front() == '+') code.remove_prefix(1);
    unsigned long status = 0;
    bool ok = !code.empty() && code.size() <= 5;
    for (const char c : code) {
      if (c < '0' || c > '9') ok = false;
      if (ok) status = status * 10 + static_cast<unsigned long>(c - '0');
    }
    if (!ok || status > 65535) {
      out.kind = StatusLine::Kind::Bad;
      return out;
    }
    out.kind = StatusLine::Kind::Http;
    out.status = static_cast<std::uint16_t>(status);
    for (std::size_t i = 2; i < w.size(); ++i) {
      if (i > 2) out.reason += ' ';
      out.reason += w[i];
    }
    return out;
  }
  out.kind = StatusLine::Kind::Unexpected;
  return out;
}

ShoutcastAnswer shoutcast_line(std::string_view line) {
  ShoutcastAnswer out;
  if (line.size() >= 2 && starts_with(line, "OK")) {
    out.kind = ShoutcastAnswer::Kind::Accepted;
  } else if (line.size() > 4 && starts_with(line, "HTTP/")) {
    out.kind = ShoutcastAnswer::Kind::HttpReply;
    out.line = util::sanitize_line(line, 80);
  } else {
    out.kind = ShoutcastAnswer::Kind::Refused;
    out.line = util::sanitize_line(line, 120);
  }
  return out;
}

std::optional<FirstLine> first_nonblank_line(std::string_view buffered) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = buffered.find('\n', start);
    if (nl == std::string_view::npos) return std::nullopt;
    std::string line = util::trim_unicode(buffered.substr(start, nl - start));
    if (!line.empty()) return FirstLine{std::move(line), nl + 1};
    start = nl + 1;
  }
}

}  // namespace kestrun_broadcaster_core::icecast::reply
