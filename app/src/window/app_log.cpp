// The log file is flushed line by line, since the program ends without its
// static destructors and a crash should leave its last lines; the toolkits'
// own lines come into the same log, capped at warnings, so one file tells the
// whole story.

#include "window/app_log.hpp"

#include "log/log.hpp"

#include <glib.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <array>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

namespace kestrun_broadcaster_app::window {

namespace kb = kestrun_broadcaster_core;

namespace {

// Every line reaches the file at once: the program may end without its
// static destructors (see the quit), and a crash should leave its last lines.
class FlushingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
  explicit FlushingFileSink(std::shared_ptr<spdlog::sinks::rotating_file_sink_st> file) : file_(std::move(file)) {}

protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    file_->log(msg);
    file_->flush();
  }
  void flush_() override { file_->flush(); }

private:
  std::shared_ptr<spdlog::sinks::rotating_file_sink_st> file_;
};

// The toolkits' domains: their informational lines are noise in our log.
constexpr std::array<std::string_view, 6> kCappedPrefixes = {"Gtk", "Gdk", "WebKit", "GLib-GIO", "GLib-Net", "libsoup"};

bool capped(std::string_view domain) {
  for (auto prefix : kCappedPrefixes) {
    if (domain.substr(0, prefix.size()) == prefix) return true;
  }
  return domain == "GDBus" || domain == "GIO" || domain == "Soup";
}

spdlog::level::level_enum level_of(int flags) {
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return spdlog::level::err;
  if (flags & G_LOG_LEVEL_WARNING) return spdlog::level::warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return spdlog::level::info;
  return spdlog::level::debug;
}

const kb::log::Target& target_for(std::string_view domain) {
  // GLib calls the writer from any thread.
  static std::mutex m;
  static std::map<std::string, kb::log::Target, std::less<>> targets;
  std::lock_guard guard(m);
  const std::string name = domain.empty() ? std::string("glib") : "glib::" + std::string(domain);
  auto it = targets.find(name);
  if (it == targets.end()) it = targets.try_emplace(name, name).first;
  return it->second;
}

GLogWriterOutput write_glib_line(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
  std::string_view domain, message;
  for (gsize i = 0; i < count; ++i) {
    const auto& f = fields[i];
    const std::string_view key = f.key;
    if (key != "GLIB_DOMAIN" && key != "MESSAGE") continue;
    const char* text = static_cast<const char*>(f.value);
    if (!text) continue;
    const std::string_view value = f.length < 0 ? std::string_view(text) : std::string_view(text, f.length);
    (key == "MESSAGE" ? message : domain) = value;
  }
  if (!glib_line_kept(domain, flags)) return G_LOG_WRITER_HANDLED;
  const auto& target = target_for(domain);
  switch (level_of(flags)) {
    case spdlog::level::err: target.error("{}", message); break;
    case spdlog::level::warn: target.warn("{}", message); break;
    default: target.info("{}", message); break;
  }
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

bool glib_line_kept(std::string_view domain, int level) {
  const auto lvl = level_of(level);
  if (lvl < spdlog::level::info) return false;  // the overall level
  if (capped(domain) && lvl < spdlog::level::warn) return false;
  return true;
}

std::shared_ptr<spdlog::sinks::sink> open_log_file(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  try {
    auto file = std::make_shared<spdlog::sinks::rotating_file_sink_st>((dir / "broadcaster.log").string(),
                                                                       kLogFileBytes, kLogFilesKept - 1);
    file->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %l %n: %v",
                                                                    spdlog::pattern_time_type::utc));
    return std::make_shared<FlushingFileSink>(std::move(file));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot open the log file in %s: %s\n", dir.c_str(), e.what());
    return nullptr;
  }
}

void route_glib_log() {
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(write_glib_line, nullptr, nullptr); });
}

}  // namespace kestrun_broadcaster_app::window
