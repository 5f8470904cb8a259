#include "log/log.hpp"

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

  Registry() {
    all->add_sink(out);
    // UTC timestamps, level, target, message.
    all->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%Y-%m-%dT%H:%M:%S.%fZ %l %n: %v", spdlog::pattern_time_type::utc));
  }
};

Registry& registry() {
  static Registry* r = new Registry();  // outlives every static logger user
  return *r;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger_for(std::string_view target) {
  auto& r = registry();
  std::lock_guard guard(r.mutex);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.all);
  logger->set_level(r.level);
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) { registry().all->add_sink(std::move(sink)); }

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) { registry().all->remove_sink(sink); }

void set_stdout_enabled(bool enabled) {
  auto& r = registry();
  r.all->remove_sink(r.out);
  if (enabled) r.all->add_sink(r.out);
}

void set_level(spdlog::level::level_enum level) {
  auto& r = registry();
  std::lock_guard guard(r.mutex);
  r.level = level;
  for (auto& [_, logger] : r.loggers) logger->set_level(level);
}

const std::shared_ptr<spdlog::logger>& Target::get() const {
  std::call_once(once_, [this] { logger_ = logger_for(name_); });
  return logger_;
}

}  // namespace kestrun_broadcaster_core::log
