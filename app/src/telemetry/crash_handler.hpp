#pragma once
// The fatal side of crash reports: the signal handlers and the terminate
// handler, which write a spool file and let the process die as it would have.
// Everything the handler needs is prepared beforehand in fixed buffers.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrun_broadcaster_app::telemetry {

// Makes the spool folder (0700) and installs the handlers with `header` (the
// spool file's first lines). Once per process; false when the folder cannot
// be made, and nothing is installed then.
bool install_crash_handlers(const std::filesystem::path& spool, std::string header);
// The line "tag [\"radio\",...]" every later report carries, or none.
void set_crash_radio(const std::optional<std::string>& codename);
// Gives the calling thread a signal stack of its own (freed when it ends),
// so a stack overflow still reaches the handler.
void give_thread_signal_stack() noexcept;

}  // namespace kestrun_broadcaster_app::telemetry
