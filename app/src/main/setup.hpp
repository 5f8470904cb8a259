#pragma once
// The one place where the running application is put together, once the
// window exists (hidden): the core's start options, the start banner, the
// shared record, the window shown unless started minimised, the core's start
// and the background parts.

#include "app/handle.hpp"

#include "util/result.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace kestrun_broadcaster_app::main {

// The application's log directory: "logs" in the identifier's folder of the
// user's local data directory.
std::filesystem::path app_log_dir();

struct BuildInfo {
  std::string version;
  std::string git_sha;
  std::string default_backend_url;
};

// Registers what every snapshot of the core goes to, besides the page: the
// crash reports' radio tag, the tray and the usage statistics (while they
// send), in that order. Called by `setup` before the core starts.
void register_snapshot_readers(AppHandle& app);

// `args`: the whole command line, the program's path included.
kestrun_broadcaster_core::util::Result<void, std::string> setup(AppHandle& app, const std::vector<std::string>& args,
                                                               const BuildInfo& build);

}  // namespace kestrun_broadcaster_app::main
