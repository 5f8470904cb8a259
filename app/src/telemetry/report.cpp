// A crash report's parts kept apart from any I/O: reading a spooled report,
// the service's address and the envelope are plain functions, so they can be
// tested alone, and the user's home folder is taken out of every path before
// a report leaves the computer.

#include "telemetry/report.hpp"

#include "json/codec.hpp"
#include "json/write.hpp"

#include <cxxabi.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <system_error>
#include <vector>

namespace kestrun_broadcaster_app::telemetry {

namespace kb = kestrun_broadcaster_core;

namespace {

// An empty text counts as no number, so a DSN ending its host with a bare colon ("host:") is
// refused. The callers also rely on this test before they convert with stoul, atoi or atoll, none
// of which then meets a sign or a letter.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The pieces of a DSN are later pasted unescaped into a URL and a header line, so a line break
// must not split the header and a "?" or "#" must not end the path early. The cast to unsigned
// matters: where char is signed, UTF-8 bytes from 0x80 up would otherwise be negative and count as
// control characters.
bool clean(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '?' || c == '#';
  });
}

// A name that is no C++ symbol, such as "main", comes back unchanged. With a null buffer the
// demangler allocates its result with malloc, so it is copied and then released with free, not
// delete.
std::string demangle(const std::string& name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status != 0 || !out) return name;
  std::string text(out);
  std::free(out);
  return text;
}

}  // namespace

std::optional<Dsn> parse_dsn(std::string_view text) {
  Dsn d;
  d.text = std::string(text);
  if (!clean(text)) return std::nullopt;
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  d.scheme = std::string(text.substr(0, sep));
  if (d.scheme != "http" && d.scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  const auto at = rest.find('@');
  const auto slash = rest.find('/');
  if (at == std::string_view::npos || slash == std::string_view::npos || at > slash) return std::nullopt;
  std::string_view user = rest.substr(0, at);
  // The old form carries a secret after the key: only the key is sent.
  if (auto colon = user.find(':'); colon != std::string_view::npos) user = user.substr(0, colon);
  if (user.empty()) return std::nullopt;
  d.public_key = std::string(user);
  std::string_view authority = rest.substr(at + 1, slash - at - 1);
  std::string_view host = authority;
  std::string_view port;
  // The colons inside an IPv6 address must not be taken for the port's. "[::1]:9000" gives the
  // host "[::1]" and the port "9000", while "[::1]" alone leaves the port empty.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      if (!all_digits(port)) return std::nullopt;
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (!all_digits(port)) return std::nullopt;
  }
  // The key ended at the first "@", so a second one ends up in here: "k@x@h" would give the host
  // "x@h".
  if (host.empty() || host.find('@') != std::string_view::npos) return std::nullopt;
  // The length is tested first because stoul throws on a number too large for it; five digits
  // always fit. The accepted range is 1 to 65535, and an empty port skips the test.
  if (!port.empty() && (port.size() > 5 || std::stoul(std::string(port)) > 65535 || std::stoul(std::string(port)) == 0)) {
    return std::nullopt;
  }
  d.host = std::string(host);
  d.port = std::string(port);
  std::string_view path = rest.substr(slash);
  // The path begins with a slash, so one is always found. "/42" splits into "/" and "42"; a
  // trailing slash as in "/42/" leaves the project empty and is refused below.
  const auto last = path.rfind('/');
  d.project_id = std::string(path.substr(last + 1));
  d.path = std::string(path.substr(0, last + 1));
  if (d.project_id.empty()) return std::nullopt;
  return d;
}

// Relies on `path` beginning and ending with a slash, as parse_dsn leaves it, and so adds none:
// "/pre/" and "42" give "/pre/api/42/envelope/".
std::string Dsn::envelope_url() const {
  std::string url = scheme + "://" + host;
  if (!port.empty()) url += ":" + port;
  return url + path + "api/" + project_id + "/envelope/";
}

std::string Dsn::auth_header(std::string_view client) const {
  return "Sentry sentry_version=7, sentry_client=" + std::string(client) + ", sentry_key=" + public_key;
}

std::string release_text(std::string_view version, std::string_view git_sha) {
  return "kestrun-broadcaster@" + std::string(version) + "+" + std::string(git_sha.empty() ? "unknown" : git_sha);
}

// Reads what write_report puts down, one line at a time. A known key with a malformed value spoils
// the whole report, while an unknown key is passed over as long as its value is a JSON string.
std::optional<Report> read_spooled(std::string_view text) {
  if (!text.starts_with(kSpoolFirstLine)) return std::nullopt;
  text.remove_prefix(kSpoolFirstLine.size());
  Report r;
  r.fatal = true;
  bool in_frames = false;
  bool any_signal = false;
  std::optional<std::string> exception_type;
  std::optional<std::string> exception_value;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without a final line break `end` is npos, and npos + 1 wraps to 0: nothing would be removed
    // and the loop would never end.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // The frames have no end mark, so they must come last in the file: after the word "frames"
    // even a line like "signal 6" is kept as a frame.
    if (in_frames) {
      if (!line.empty()) r.frames.emplace_back(line);
      continue;
    }
    if (line == "frames") {
      in_frames = true;
      continue;
    }
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view key = line.substr(0, space);
    const std::string_view value = line.substr(space + 1);
    if (key == "signal") {
      // Three digits at most keep the number well inside an int for atoi.
      if (!all_digits(value) || value.size() > 3) return std::nullopt;
      const int sig = std::atoi(std::string(value).c_str());
      r.type = signal_name(sig);
      r.value = signal_description(sig);
      any_signal = true;
      continue;
    }
    if (key == "time") {
      // Any number of 18 digits fits in 64 signed bits, whose largest value has 19.
      if (!all_digits(value) || value.size() > 18) return std::nullopt;
      r.timestamp = std::atoll(std::string(value).c_str());
      continue;
    }
    if (key == "tag" || key == "exception") {
      auto pair = kb::json::from_text<std::vector<std::string>>(value);
      if (!pair || pair.value().size() != 2) return std::nullopt;
      if (key == "tag") {
        // A tag that appears twice keeps its last value.
        r.tags[pair.value()[0]] = pair.value()[1];
      } else {
        // Held back until the whole text is read: the handler writes the exception before the
        // signal, whose branch sets type and value and would overwrite these.
        exception_type = pair.value()[0];
        exception_value = pair.value()[1];
      }
      continue;
    }
    auto string = kb::json::from_text<std::string>(value);
    if (!string) return std::nullopt;
    if (key == "release") {
      r.release = std::move(string).value();
    } else if (key == "environment") {
      r.environment = std::move(string).value();
    } else if (key == "thread") {
      r.thread = std::move(string).value();
    }
  }
  // The signal line is the one a report cannot do without; a file cut off before it is no report.
  if (!any_signal) return std::nullopt;
  // An uncaught exception dies by SIGABRT: the report names the exception.
  if (exception_type) {
    // The value is built first because it still needs the signal's name from `type`, which the
    // next line replaces. The result reads like "std::runtime_error: disk full (SIGABRT)".
    r.value = *exception_type + ": " + *exception_value + " (" + r.type + ")";
    r.type = *exception_type;
  }
  return r;
}

// The named cases are the signals that install_crash_handlers takes over. A number read from a
// spool file may be another one, which keeps its number in the text.
std::string signal_name(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal " + std::to_string(signal);
  }
}

std::string signal_description(int signal) {
  switch (signal) {
    case SIGSEGV: return "invalid memory access (segmentation fault)";
    case SIGBUS: return "bus error";
    case SIGILL: return "illegal instruction";
    case SIGFPE: return "arithmetic exception";
    case SIGABRT: return "aborted";
    default: return "fatal signal";
  }
}

// Never fails: a part that is not found stays empty. "/usr/bin/app(_Z3foov+0x1a)[0x5555]" gives
// the module "/usr/bin/app", the function "foo()" and the address "0x5555".
Frame parse_frame(std::string_view line) {
  Frame f;
  const auto open = line.find('(');
  const auto bracket = line.rfind('[');
  if (bracket != std::string_view::npos) {
    const auto close = line.find(']', bracket);
    // A line cut off before its closing bracket still gives what is left of the address.
    f.address = std::string(line.substr(bracket + 1, close == std::string_view::npos ? std::string_view::npos
                                                                                      : close - bracket - 1));
  }
  if (open != std::string_view::npos) {
    f.module = std::string(line.substr(0, open));
    const auto close = line.find(')', open);
    std::string_view inside = line.substr(open + 1, close == std::string_view::npos ? std::string_view::npos
                                                                                    : close - open - 1);
    const auto plus = inside.rfind('+');
    // A frame without a symbol reads "app(+0x1a)": nothing stands before the plus, so the function
    // stays empty and render_event leaves its key out.
    std::string_view name = plus == std::string_view::npos ? inside : inside.substr(0, plus);
    if (!name.empty()) f.function = demangle(std::string(name));
  } else {
    f.module = std::string(bracket == std::string_view::npos ? line : line.substr(0, bracket));
  }
  return f;
}

namespace {

bool path_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-' || c == '/';
}

// Each `home` that stands as a whole path or its beginning becomes "~". It
// begins a path also after slashes that follow no other path character, as
// in "file:///home/ann" or "//home/ann", but not inside "/srv//home/ann".
std::string tilde(std::string_view text, std::string_view home) {
  std::string out;
  std::size_t from = 0;
  for (;;) {
    // `home` must not be empty: find would then match at `from` itself and the loop would never
    // move on. without_home passes nothing shorter than two characters.
    const auto at = text.find(home, from);
    if (at == std::string_view::npos) break;
    const auto end = at + home.size();
    std::size_t before = at;
    while (before > 0 && text[before - 1] == '/') --before;
    const bool starts = before == 0 || !path_char(text[before - 1]);
    // Keeps a longer name whole: "/home/ann" is not replaced in "/home/anna", but it is in
    // "/home/ann/x" and in "/home/ann:".
    const bool ends = end == text.size() || text[end] == '/' || !path_char(text[end]);
    out.append(text.substr(from, at - from));
    out.append(starts && ends ? std::string_view("~") : home);
    from = end;
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace

Report without_home(Report report, std::string_view home) {
  while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
  // A home of "/" would match at the front of every absolute path, and a relative one could match
  // ordinary words.
  if (home.size() < 2 || home.front() != '/') return report;
  // A home behind a link shows in paths under its real name as well (the
  // program's own frames, files it opened). The longer goes first, so that
  // neither leaves a piece of the other.
  std::vector<std::string> homes{std::string(home)};
  std::error_code failed;
  // When the folder cannot be resolved the error code is set instead of an exception thrown, and
  // only the spelling given is replaced.
  const std::string real = std::filesystem::canonical(std::filesystem::path(home), failed).string();
  if (!failed && real.size() >= 2 && real != home) homes.push_back(real);
  std::sort(homes.begin(), homes.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const std::string& h : homes) {
    report.type = tilde(report.type, h);
    report.value = tilde(report.value, h);
    report.thread = tilde(report.thread, h);
    for (auto& [key, value] : report.tags) value = tilde(value, h);
    for (auto& frame : report.frames) frame = tilde(frame, h);
  }
  return report;
}

std::string home_directory() {
  // A HOME that is set but empty counts as not set.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  // A user without an entry gives 0 with `found` null, so both are tested. The strings of the
  // entry lie in `buffer`, so the folder has to be copied into the returned string before this
  // function ends.
  if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

// Report::fatal decides four fields that must agree: the level, the mechanism's type, its
// "handled" flag and the thread's "crashed" flag.
std::string render_event(const Report& report, std::string_view event_id) {
  kb::json::TextWriter w;
  w.begin_object();
  w.key("event_id");
  w.string(event_id);
  w.key("timestamp");
  w.int64(report.timestamp);
  w.key("platform");
  w.string("native");
  w.key("level");
  w.string(report.fatal ? "fatal" : "error");
  w.key("release");
  w.string(report.release);
  w.key("environment");
  w.string(report.environment);
  w.key("tags");
  w.begin_object();
  for (const auto& [k, v] : report.tags) {
    w.key(k);
    w.string(v);
  }
  w.end_object();
  w.key("exception");
  w.begin_object();
  w.key("values");
  w.begin_array();
  w.begin_object();
  w.key("type");
  w.string(report.type);
  w.key("value");
  w.string(report.value);
  w.key("mechanism");
  w.begin_object();
  w.key("type");
  w.string(report.fatal ? "signalhandler" : "caught");
  w.key("handled");
  w.boolean(!report.fatal);
  w.end_object();
  w.key("stacktrace");
  w.begin_object();
  w.key("frames");
  w.begin_array();
  // The service lists the outermost frame first.
  for (auto it = report.frames.rbegin(); it != report.frames.rend(); ++it) {
    // The frames are split only here, so without_home has worked on the raw lines and a module may
    // already begin with "~".
    const Frame f = parse_frame(*it);
    w.begin_object();
    if (!f.function.empty()) {
      w.key("function");
      w.string(f.function);
    }
    w.key("package");
    w.string(f.module);
    if (!f.address.empty()) {
      w.key("instruction_addr");
      w.string(f.address);
    }
    w.end_object();
  }
  w.end_array();
  w.end_object();
  w.end_object();
  w.end_array();
  w.end_object();
  w.key("threads");
  w.begin_object();
  w.key("values");
  w.begin_array();
  w.begin_object();
  w.key("name");
  w.string(report.thread);
  w.key("crashed");
  w.boolean(report.fatal);
  w.key("current");
  w.boolean(true);
  w.end_object();
  w.end_array();
  w.end_object();
  w.end_object();
  return w.take();
}

std::string render_envelope(const Report& report, const Dsn& dsn, std::string_view event_id,
                            std::string_view sent_at) {
  kb::json::TextWriter head;
  head.begin_object();
  head.key("event_id");
  head.string(event_id);
  head.key("dsn");
  head.string(dsn.text);
  head.key("sent_at");
  head.string(sent_at);
  head.end_object();
  // Rendered before the item header, which has to state its length. The same id goes into the
  // envelope header and the event.
  const std::string event = render_event(report, event_id);
  kb::json::TextWriter item;
  item.begin_object();
  item.key("type");
  item.string("event");
  item.key("length");
  // The length counts bytes, not characters, and leaves out the line break that follows the event.
  item.uint64(event.size());
  item.end_object();
  return head.take() + "\n" + item.take() + "\n" + event + "\n";
}

// Eight draws give four digits each, 32 in all. Only the low 16 bits of a draw are used, lowest
// digit first: a draw ending in 0x1a2b adds "b2a1".
std::string new_event_id() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string id;
  for (int i = 0; i < 8; ++i) {
    std::uint32_t v = rd();
    for (int j = 0; j < 4; ++j) {
      id += kHex[v & 0xf];
      v >>= 4;
    }
  }
  return id;
}

}  // namespace kestrun_broadcaster_app::telemetry
