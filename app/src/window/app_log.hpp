#pragma once
// The program's log: the rotating file "broadcaster.log" in the log
// directory beside standard output, and GLib's own lines (GTK, GDK, WebKit,
// GIO and D-Bus, libsoup) fed into the same facade, the toolkits' chatter
// capped at warnings.

#include <spdlog/sinks/sink.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>

namespace kestrun_broadcaster_app::window {

inline constexpr std::size_t kLogFileBytes = 5242880;
inline constexpr std::size_t kLogFilesKept = 10;  // the current one and nine older

// The rotating file in `dir` (created when missing), every line flushed at
// once; null when it cannot be opened (said on standard error).
std::shared_ptr<spdlog::sinks::sink> open_log_file(const std::filesystem::path& dir);

// GLib's log writer from now on writes through the facade. Once per
// process; later calls change nothing.
void route_glib_log();

// Whether a GLib line of `domain` at `level` (GLib's level flags) is written.
bool glib_line_kept(std::string_view domain, int level);

}  // namespace kestrun_broadcaster_app::window
