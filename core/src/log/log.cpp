/*
 * Keeps one process-wide registry of named loggers that all write through a single distributing
 * sink, so attaching or removing a sink affects every target at once. A Target fetches its logger
 * on first use; for a line that passes the level check, named_fields finds which arguments are
 * field values and safe_text escapes the text ones before formatting. The registry's mutex guards
 * the logger map and the level, while the distributing sink has its own lock.
 */
#include "log/log.hpp"

#include "util/text.hpp"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <map>
#include <mutex>

namespace kestrun_broadcaster_core::log {
namespace {

struct Registry {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> all = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::sinks::sink> out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  spdlog::level::level_enum level = spdlog::level::info;
  // UTC timestamps, level, target, message; every sink gets its own copy.
  const spdlog::pattern_formatter pattern{"%Y-%m-%dT%H:%M:%S.%fZ %l %n: %v", spdlog::pattern_time_type::utc};

  Registry() {
    out->set_formatter(pattern.clone());
    all->add_sink(out);
  }
};

Registry& registry() {
  static Registry* r = new Registry();  // outlives every static logger user
  return *r;
}

bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

void append_hex(std::string& out, std::string_view prefix, unsigned value, std::string_view suffix = {}) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  out.push_back(kHex[(value >> 4) & 0xF]);
  out.push_back(kHex[value & 0xF]);
  out += suffix;
}

}  // namespace

namespace detail {

// Follows fmt's numbering: a bare {} takes the next index, {1} names its own. In "path={} to {}"
// only field 0 follows a name and an equals sign, so the result is 1. An argument used twice has
// one bit, and counts as named in both places if either one is.
std::uint64_t named_fields(std::string_view format) {
  std::uint64_t bits = 0;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if ((c == '{' || c == '}') && i + 1 < format.size() && format[i + 1] == c) {
      ++i;  // an escaped brace
      continue;
    }
    if (c != '{') continue;
    std::size_t index = next;
    std::size_t j = i + 1;
    if (j < format.size() && format[j] >= '0' && format[j] <= '9') {
      index = 0;
      for (; j < format.size() && format[j] >= '0' && format[j] <= '9'; ++j) index = index * 10 + static_cast<std::size_t>(format[j] - '0');
    } else {
      ++next;
    }
    if (index < 64 && i >= 2 && format[i - 1] == '=' && is_name_byte(format[i - 2])) bits |= std::uint64_t{1} << index;
  }
  return bits;
}

// Works on decoded code points, because a C1 control takes two bytes in UTF-8 and no single byte
// would show it. As a field value, a "b becomes "a \"b"; unnamed text keeps its quotes unescaped.
std::string safe_text(std::string_view text, bool named) {
  const bool quoted = named && text.find_first_of(" \"=") != std::string_view::npos;
  std::string out;
  out.reserve(text.size() + (quoted ? 2 : 0));
  if (quoted) out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const util::Utf8Step step = util::decode_utf8_at(text, i);
    if (!step.valid) {
      for (std::size_t k = 0; k < step.len; ++k) append_hex(out, "\\x", static_cast<unsigned char>(text[i + k]));
    } else if (step.cp == '\n') {
      out += "\\n";
    } else if (step.cp == '\r') {
      out += "\\r";
    } else if (step.cp == '\t') {
      out += "\\t";
    } else if (step.cp < 0x20 || step.cp == 0x7F) {
      append_hex(out, "\\x", step.cp);
    } else if (step.cp >= 0x80 && step.cp <= 0x9F) {
      append_hex(out, "\\u{", step.cp, "}");
    } else if (quoted && (step.cp == '"' || step.cp == '\\')) {
      out.push_back('\\');
      out.push_back(static_cast<char>(step.cp));
    } else {
      out.append(text.substr(i, step.len));
    }
    i += step.len;
  }
  if (quoted) out.push_back('"');
  return out;
}

}  // namespace detail

std::shared_ptr<spdlog::logger> logger_for(std::string_view target) {
  auto& r = registry();
  // Held from lookup to insertion, so two threads asking for the same new target get the same
  // logger.
  std::lock_guard guard(r.mutex);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.all);
  logger->set_level(r.level);
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  auto& r = registry();
  // Set before attaching, so that no line reaches the sink in its default layout. It changes the
  // caller's sink object.
  sink->set_formatter(r.pattern.clone());
  r.all->add_sink(std::move(sink));
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) { registry().all->remove_sink(sink); }

void set_stdout_enabled(bool enabled) {
  auto& r = registry();
  // Removing first keeps repeated enabling from attaching standard output twice, which would
  // double each line.
  r.all->remove_sink(r.out);
  if (enabled) r.all->add_sink(r.out);
}

void set_level(spdlog::level::level_enum level) {
  auto& r = registry();
  std::lock_guard guard(r.mutex);
  // Remembered for loggers created later; the loop covers those that already exist.
  r.level = level;
  for (auto& [_, logger] : r.loggers) logger->set_level(level);
}

const std::shared_ptr<spdlog::logger>& Target::get() const {
  // The lookup waits for the first log call, so building a static Target does not touch the
  // registry. Threads racing here all wait until logger_ is set.
  std::call_once(once_, [this] { logger_ = logger_for(name_); });
  return logger_;
}

}  // namespace kestrun_broadcaster_core::log
