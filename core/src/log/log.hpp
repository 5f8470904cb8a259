#pragma once
// The one logging facade. Every module logs through a `Target` named after its
// module path ("kestrun_broadcaster_core::persist"); messages are lower-case
// English with values as named fields ("state saved path={}"). All targets write
// to one shared set of sinks, so a test can capture every line.

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kestrun_broadcaster_core::log {

// The logger of one target, created on first use and shared afterwards.
std::shared_ptr<spdlog::logger> logger_for(std::string_view target);

// Sinks every target writes to. Standard output is attached by default; the
// rotating file comes with the application's set-up.
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);
// Detaches standard output (tests that capture do not need the noise twice).
void set_stdout_enabled(bool enabled);
void set_level(spdlog::level::level_enum level);

class Target {
public:
  explicit Target(std::string_view name) : name_(name) {}

  const std::string& name() const { return name_; }

  template <typename... Args>
  void error(spdlog::format_string_t<Args...> fmt, Args&&... args) const {
    get()->error(fmt, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void warn(spdlog::format_string_t<Args...> fmt, Args&&... args) const {
    get()->warn(fmt, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void info(spdlog::format_string_t<Args...> fmt, Args&&... args) const {
    get()->info(fmt, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void debug(spdlog::format_string_t<Args...> fmt, Args&&... args) const {
    get()->debug(fmt, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void trace(spdlog::format_string_t<Args...> fmt, Args&&... args) const {
    get()->trace(fmt, std::forward<Args>(args)...);
  }

private:
  const std::shared_ptr<spdlog::logger>& get() const;

  std::string name_;
  mutable std::shared_ptr<spdlog::logger> logger_;
  mutable std::once_flag once_;
};

}  // namespace kestrun_broadcaster_core::log
