#pragma once
// What a crash report is made of, how a spooled one is read back, and the
// service's forms: its DSN and the envelope an event is posted in.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun_broadcaster_app::telemetry {

// "{scheme}://{public key}@{host}[:{port}]/{path}{project id}"
struct Dsn {
  std::string text;  // as given (trimmed)
  std::string scheme;
  std::string public_key;
  std::string host;  // an IPv6 address keeps its brackets
  std::string port;  // empty: the scheme's
  std::string path;  // "/" or "/some/prefix/"
  std::string project_id;

  // Where events are posted: "{scheme}://{host}[:{port}]{path}api/{project id}/envelope/".
  std::string envelope_url() const;
  // The service's auth header value.
  std::string auth_header(std::string_view client) const;
};

std::optional<Dsn> parse_dsn(std::string_view text);

// "kestrun-broadcaster@{version}+{git sha}", "unknown" for a missing sha.
std::string release_text(std::string_view version, std::string_view git_sha);

struct Report {
  bool fatal = false;
  std::string release;
  std::string environment;
  std::map<std::string, std::string> tags;
  std::int64_t timestamp = 0;  // seconds since 1970
  std::string type;            // "SIGSEGV", or the exception's type
  std::string value;           // what happened, in words
  std::string thread;          // the thread's name
  // Innermost first, each a line of `backtrace_symbols`:
  // "module(function+0x1a)[0x5555]".
  std::vector<std::string> frames;
};

// The spool file's form, line by line: a first line naming the form, then
// "key value" lines whose values are JSON texts (a string, or an array of
// two strings for a tag or an exception), the word "frames", and the frames.
inline constexpr std::string_view kSpoolFirstLine = "kestrun-crash-report 1\n";
// A spooled report, or nothing when the file is not one.
std::optional<Report> read_spooled(std::string_view text);

// The signal's name ("SIGSEGV") and what it means in words.
std::string signal_name(int signal);
std::string signal_description(int signal);

// A frame of `backtrace_symbols` for the service: its function (demangled),
// module and address.
struct Frame {
  std::string function;
  std::string module;
  std::string address;
};
Frame parse_frame(std::string_view line);

// The report with every path under `home` (the user's home directory), or
// under its real path when it is a link, written as "~/...", so that it
// names no user; an empty or root home changes nothing.
Report without_home(Report report, std::string_view home);
// The user's home directory: HOME, else the password database's; empty when
// neither says.
std::string home_directory();

// The event's JSON text and its envelope (three lines: the envelope header,
// the item header and the event).
std::string render_event(const Report& report, std::string_view event_id);
std::string render_envelope(const Report& report, const Dsn& dsn, std::string_view event_id,
                            std::string_view sent_at);
// 32 random lower-case hex digits.
std::string new_event_id();

}  // namespace kestrun_broadcaster_app::telemetry
