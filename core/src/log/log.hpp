#pragma once
// The one logging facade. Every module logs through a `Target` named after its
// module path ("kestrun_broadcaster_core::persist"); messages are lower-case
// English with values as named fields ("state saved path={}"). All targets write
// to one shared set of sinks, so a test can capture every line.
//
// Values often come from outside (file names, server replies), so no value may
// start a line of its own or pass for another field: every argument that is
// not a number has its control characters escaped (\n, \r, \t, other C0
// controls and DEL as \x1b, C1 controls as \u{85}, bytes that are not UTF-8 as
// \xff), and a field value ("name={}") that holds a space, a double quote or
// an equals sign is put in double quotes, with quotes and backslashes inside
// escaped.

#include <fmt/std.h>  // lets a path pass the format check; it is written as its bytes
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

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

namespace detail {

// Bit i is set when the i-th replacement field of `format` directly follows
// "name=" (letters, digits or underscores, then an equals sign).
std::uint64_t named_fields(std::string_view format);
// A text argument made fit for one line (see above); `named`: a field value.
std::string safe_text(std::string_view text, bool named);

template <typename T>
auto safe_arg(const T& v, bool named) {
  if constexpr (std::is_same_v<T, char>) {
    return safe_text(std::string_view(&v, 1), named);
  } else if constexpr (std::is_arithmetic_v<T> ||
                       (std::is_pointer_v<T> && !std::is_convertible_v<T, std::string_view>)) {
    return v;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return safe_text(std::string_view(v), named);
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    return safe_text(v.native(), named);
  } else {
    return safe_text(fmt::format("{}", v), named);
  }
}

template <typename... Args>
std::string format_line(std::string_view format, const Args&... args) {
  const std::uint64_t named = named_fields(format);
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    const auto safe = std::make_tuple(safe_arg(args, I < 64 && ((named >> I) & 1) != 0)...);
    return std::apply(
        [&](const auto&... a) { return fmt::vformat(fmt::string_view(format.data(), format.size()),
                                                    fmt::make_format_args(a...)); },
        safe);
  }(std::index_sequence_for<Args...>{});
}

}  // namespace detail

class Target {
public:
  explicit Target(std::string_view name) : name_(name) {}

  const std::string& name() const { return name_; }

  template <typename... Args>
  void error(spdlog::format_string_t<Args...> fmt, Args&&... args) const {
    write(spdlog::level::err, fmt::string_view(fmt), args...);
  }
  template <typename... Args>
  void warn(spdlog::format_string_t<Args...> fmt, Args&&... args) const {
    write(spdlog::level::warn, fmt::string_view(fmt), args...);
  }
  template <typename... Args>
  void info(spdlog::format_string_t<Args...> fmt, Args&&... args) const {
    write(spdlog::level::info, fmt::string_view(fmt), args...);
  }
  template <typename... Args>
  void debug(spdlog::format_string_t<Args...> fmt, Args&&... args) const {
    write(spdlog::level::debug, fmt::string_view(fmt), args...);
  }
  template <typename... Args>
  void trace(spdlog::format_string_t<Args...> fmt, Args&&... args) const {
    write(spdlog::level::trace, fmt::string_view(fmt), args...);
  }

private:
  const std::shared_ptr<spdlog::logger>& get() const;

  template <typename... Args>
  void write(spdlog::level::level_enum level, fmt::string_view format, const Args&... args) const {
    const auto& logger = get();
    if (!logger->should_log(level)) return;
    const std::string line = detail::format_line(std::string_view(format.data(), format.size()), args...);
    logger->log(level, spdlog::string_view_t(line));
  }

  std::string name_;
  mutable std::shared_ptr<spdlog::logger> logger_;
  mutable std::once_flag once_;
};

}  // namespace kestrun_broadcaster_core::log
