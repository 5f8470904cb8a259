/*
 * Turns a failed connection attempt into a verdict: a short code, a sink state and a sentence to
 * show. Two readings exist side by side: classify gives the coarser one, and diagnose tells more
 * causes apart and looks at the Server header too, handing the kinds it does not refine to
 * classify. Both settle errors without an HTTP status by kind first, then read the status and the
 * server's text. The functions keep no state, and the order of their tests decides which verdict
 * wins.
 */
#include "icecast/classify.hpp"

#include "util/text.hpp"

namespace kestrun_broadcaster_core::icecast::classify {

std::string_view kind_name(ConnectError::Kind kind) {
  switch (kind) {
    case ConnectError::Kind::Io: return "Io";
    case ConnectError::Kind::Dns: return "Dns";
    case ConnectError::Kind::Refused: return "Refused";
    case ConnectError::Kind::Timeout: return "Timeout";
    case ConnectError::Kind::Tls: return "Tls";
    case ConnectError::Kind::TlsNotOffered: return "TlsNotOffered";
    case ConnectError::Kind::TlsRequired: return "TlsRequired";
    case ConnectError::Kind::Http: return "Http";
    case ConnectError::Kind::ShoutcastRefused: return "ShoutcastRefused";
    case ConnectError::Kind::ShoutcastHttp: return "ShoutcastHttp";
    case ConnectError::Kind::Protocol: return "Protocol";
    case ConnectError::Kind::Stopped: return "Stopped";
  }
  // Reached only for a value outside the enumeration.
  return "Unknown";
}

// A 403 with the reason "Forbidden" reads "HTTP 403 Forbidden"; a Dns error reads "Dns: " and its
// text.
std::string ConnectError::describe() const {
  if (kind == Kind::Stopped) return "stopped";
  if (kind == Kind::Http) return "HTTP " + std::to_string(status) + " " + reason;
  return std::string(kind_name(kind)) + ": " + text;
}

}  // namespace kestrun_broadcaster_core::icecast::classify

namespace kestrun_broadcaster_core::icecast::classify {
namespace {

using api::SinkState;
using Kind = ConnectError::Kind;

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

bool is_blank(std::string_view text) { return util::trim_unicode_space(text).empty(); }

// "{sentence} (HTTP {status} {reason})"
std::string with_status(std::string_view sentence, const ConnectError& e) {
  return std::string(sentence) + " (HTTP " + std::to_string(e.status) + " " + util::sanitize_line(e.reason, 80) + ")";
}

// "HTTP {status}: {body, else reason}"
std::string status_and_text(const ConnectError& e) {
  // A body of nothing but white space counts as missing, so a 500 with such a body shows its
  // reason phrase.
  const std::string& shown = is_blank(e.body) ? e.reason : e.body;
  return "HTTP " + std::to_string(e.status) + ": " + util::sanitize_line(shown, 120);
}

// The needle must be in lower case, because it is looked up in lowered text.
struct Forbidden {
  const char* needle;
  const char* code;
  SinkState state;
  const char* sentence;
};
constexpr Forbidden kForbidden[] = {
    {"mountpoint in use", "mount_busy", SinkState::MountBusy, "mount in use by another source"},
    {"too many", "forbidden", SinkState::Error, "the master refused: too many streams connected"},
    {"content type", "forbidden", SinkState::Error, "the master refused the content type"},
};

// The first entry found wins, so the table's order matters when a text holds several needles.
const Forbidden* match_forbidden(std::string_view lowered) {
  for (const auto& f : kForbidden) {
    if (contains(lowered, f.needle)) return &f;
  }
  return nullptr;
}

}  // namespace

// Each kind but Http returns from the switch, so the code below it can rely on a status and a
// reason.
Verdict classify(const ConnectError& e) {
  switch (e.kind) {
    case Kind::Io:
    case Kind::Dns:
    case Kind::Refused:
      return {"unreachable", SinkState::Unreachable, e.text};
    case Kind::Timeout:
      return {"timeout", SinkState::Unreachable, e.text};
    case Kind::Tls:
    case Kind::TlsNotOffered:
      return {"tls", SinkState::Error, "TLS: " + e.text};
    case Kind::Stopped:
      return {"stopped", SinkState::Idle, "stopped"};
    case Kind::TlsRequired:
    case Kind::ShoutcastRefused:
    case Kind::ShoutcastHttp:
    case Kind::Protocol:
      return {"protocol", SinkState::Error, e.text};
    case Kind::Http:
      break;
  }
  if (e.status == 401) {
    return {"auth_failed", SinkState::AuthFailed,
            with_status("wrong source credentials, or this mount is not configured on the master", e)};
  }
  if (e.status == 403) {
    // The reason phrase is tried before the body. A 403 with the reason "Mountpoint in use"
    // becomes mount_busy, with the sentence "mount in use by another source (HTTP 403 Mountpoint
    // in use)". If neither text matches, the refusal stays a plain forbidden.
    const Forbidden* f = match_forbidden(util::ascii_lower(e.reason));
    if (f == nullptr) f = match_forbidden(util::ascii_lower(e.body));
    if (f != nullptr) return {f->code, f->state, with_status(f->sentence, e)};
    return {"forbidden", SinkState::Error, with_status("refused by the master", e)};
  }
  if (e.status == 404) return {"not_found", SinkState::Error, status_and_text(e)};
  return {"http_error", SinkState::Error, status_and_text(e)};
}

Verdict diagnose(const ConnectError& e, api::ServerKind kind) {
  switch (e.kind) {
    case Kind::Dns:
      return {"dns", SinkState::Unreachable, e.text};
    case Kind::Refused:
      return {"refused", SinkState::Unreachable, e.text};
    case Kind::TlsNotOffered:
      return {"tls_not_offered", SinkState::Error, "TLS chosen, but the server does not offer it: " + e.text};
    case Kind::TlsRequired:
      return {"tls_required", SinkState::Error, "the server expects TLS: " + e.text};
    case Kind::ShoutcastHttp:
      return {"wrong_server_kind", SinkState::Error, e.text};
    // Shoutcast refusals carry no status here, so words in the line decide. Password words are
    // tested first, then capacity, then a busy mount: "too many auth failures" gives
    // wrong_password, as "auth" is found before "too many" is tried.
    case Kind::ShoutcastRefused: {
      const std::string line = util::ascii_lower(e.text);
      const std::string message = "the server refused: " + e.text;
      if (contains(line, "password") || contains(line, "denied") || contains(line, "auth")) {
        return {"wrong_password", SinkState::AuthFailed, message};
      }
      if (contains(line, "full") || contains(line, "max") || contains(line, "too many") || contains(line, "limit")) {
        return {"server_full", SinkState::Error, message};
      }
      if (contains(line, "in use") || contains(line, "already") || contains(line, "busy")) {
        return {"mount_busy", SinkState::MountBusy, message};
      }
      return {"forbidden", SinkState::Error, message};
    }
    case Kind::Http:
      break;
    // Io, Timeout, Tls, Protocol and Stopped get the same verdict from both functions. classify
    // never calls back, so this cannot loop.
    default:
      return classify(e);
  }
  // Reason and body are searched as one lowered text, so a phrase counts in either place. A
  // missing Server header becomes an empty string, which matches none of the words looked for
  // below.
  const std::string t = util::ascii_lower(e.reason + " " + e.body);
  const std::string s = util::ascii_lower(e.server.value_or(""));
  const std::string d = "HTTP " + std::to_string(e.status) + " " + util::sanitize_line(e.reason, 80);
  const auto around = [&](std::string_view sentence) { return std::string(sentence) + " (" + d + ")"; };
  // Tested before the status, since a server of the wrong kind makes the password and mount advice
  // below misleading.
  if (kind == api::ServerKind::Icecast && contains(s, "shoutcast")) {
    return {"wrong_server_kind", SinkState::Error, around("a Shoutcast server answered")};
  }
  // Known phrases outrank the status: a 403 saying "mountpoint in use" is mount_busy here and does
  // not reach the 403 branch.
  if (contains(t, "mountpoint in use") || contains(t, "already has an active source")) {
    return {"mount_busy", SinkState::MountBusy, around("mount in use by another source")};
  }
  if (contains(t, "too many sources") || contains(t, "too many streams") || contains(t, "maximum number of mounts")) {
    return {"server_full", SinkState::Error, around("the server has no room for another source")};
  }
  if (e.status == 401) {
    // For a server whose header holds "-kh", a 401 may also mean an unconfigured mount, so the
    // verdict names both causes.
    if (contains(s, "-kh")) {
      return {"auth_failed", SinkState::AuthFailed, around("wrong password, or this mount is not configured")};
    }
    return {"wrong_password", SinkState::AuthFailed, around("wrong user name or password")};
  }
  if (e.status == 403) {
    // "limit" is tested before "mount", so "mount limit reached" gives server_full, not
    // mount_invalid.
    if (contains(t, "limit")) return {"server_full", SinkState::Error, around("the server has no room for another source")};
    if (contains(t, "mount")) return {"mount_invalid", SinkState::Error, around("the server refuses this mount")};
    return {"forbidden", SinkState::Error, around("refused by the server")};
  }
  // classify calls a 404 not_found and has no case of its own for 409, which becomes http_error
  // there.
  if (e.status == 404) return {"mount_invalid", SinkState::Error, around("the server does not know this mount")};
  if (e.status == 409) return {"mount_busy", SinkState::MountBusy, around("mount in use by another source")};
  return {"http_error", SinkState::Error, d};
}

}  // namespace kestrun_broadcaster_core::icecast::classify
