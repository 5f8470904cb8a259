#pragma once
// The window's own commands: the now-playing file picker, start at login,
// the application's facts, the page's log lines, quitting and the window
// texts. None of them needs the core; they reach the window shell and the
// desktop services through the application handle (log target
// kestrun_broadcaster_app::commands; the page's lines go to "ui").

#include "app/handle.hpp"
#include "ipc/command.hpp"
#include "shell/labels.hpp"
#include "shell/shell.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrun_broadcaster_app::commands {

// The reply of "get_app_info".
struct AppInfo {
  std::string version;
  std::string gitSha;
  std::string os;
  std::string dataDir;
  std::string logDir;
  std::string deviceName;
  std::string backendUrl;
  bool trayAvailable = false;
  bool crashReports = false;
  std::optional<std::string> coreError;  // the stored start error text

  // Every key, in this order, compactly.
  std::string to_json() const;
};

// The dialog is opened on the main thread; the blocking pool waits for its
// answer with a copy of the labels, never their lock.
asio::awaitable<ipc::CommandResult> pick_nowplaying_file(AppHandle& app, std::shared_ptr<shell::Shell> shell,
                                                         kestrun_broadcaster_core::runtime::Handle pool);
ipc::CommandResult get_autostart(AppHandle& app);
ipc::CommandResult set_autostart(AppHandle& app, bool enabled);
AppInfo app_info(AppHandle& app, const shell::Shell& shell);
ipc::CommandResult get_app_info(AppHandle& app, const shell::Shell& shell);
// Writes one line, whatever the message holds, at most 2000 characters of
// it; at most 20 lines a second with bursts of 100 (on the steady clock,
// `util::steady_now`). Lines over that are dropped and counted, and "dropped
// {} lines from the page" comes before the first line written after a
// quiet second.
ipc::CommandResult ui_log(std::string_view level, std::string_view message);
ipc::CommandResult quit_app(AppHandle& app);
asio::awaitable<ipc::CommandResult> set_shell_labels(AppHandle& app, std::shared_ptr<shell::Shell> shell,
                                                     shell::ShellLabels labels);

}  // namespace kestrun_broadcaster_app::commands
