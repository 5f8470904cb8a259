#pragma once
// What the commands reach of the window shell and of the desktop services
// through the application handle: the open-file dialog and start at login,
// quitting, the tray, crash reports, and the updater, release check and
// usage statistics behind their commands. The window shell supplies the real
// ones; without a display `no_desktop` (app/no_desktop.hpp) stands in, and
// tests give their own.

#include "core/broadcaster.hpp"
#include "util/result.hpp"

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrun_broadcaster_app {

class AppHandle;

// A reply's JSON text, or the text the command is rejected with.
using JsonResult = kestrun_broadcaster_core::util::Result<std::string, std::string>;

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots; "*" for any file
  bool operator==(const FileFilter&) const = default;
};

struct FileDialog {
  std::string title;
  std::vector<FileFilter> filters;
  bool operator==(const FileDialog&) const = default;
};

// The picked file's local path, or nothing when the dialog was cancelled or
// the pick is not a local file.
using DialogAnswer = std::function<void(std::optional<std::string>)>;

class Desktop {
public:
  virtual ~Desktop() = default;

  // ---- the window shell's facilities ----

  // On the main thread only: opens the open-file dialog without a parent
  // window and returns at once; `answer` is called once when the user has
  // chosen (on the main thread), or dropped uncalled when the dialog could
  // not be shown.
  virtual void open_file_dialog(FileDialog dialog, DialogAnswer answer) = 0;
  // Start at login; a failure is the facility's error text.
  virtual kestrun_broadcaster_core::util::Result<bool, std::string> autostart_enabled() = 0;
  virtual kestrun_broadcaster_core::util::Result<void, std::string> set_autostart(bool enabled) = 0;

  // ---- the desktop services ----

  // Quits at once unless this device is on air, where it asks first; returns
  // at once either way.
  virtual void request_quit(AppHandle& app) = 0;
  // Gives the tray icon, when there is one, the shell's current labels.
  virtual void relabel_tray(AppHandle& app) = 0;
  // A tray icon was created.
  virtual bool tray_created(const AppHandle& app) = 0;
  // Crash reports are set up and on.
  virtual bool telemetry_enabled() = 0;
  // Opens `uri` with the desktop's default handler for its scheme (GIO's
  // choice, no program named, no shell); a failure is GIO's text. Any
  // thread; it waits only for the handler's launch.
  virtual kestrun_broadcaster_core::util::Result<void, std::string> open_uri(const std::string& uri);

  // The bodies of the updater's, the release check's and the usage
  // statistics' commands (the dispatcher has read their arguments, and taken
  // the core for "install_update").
  virtual asio::awaitable<JsonResult> check_update(AppHandle& app) = 0;
  virtual asio::awaitable<JsonResult> install_update(
      AppHandle& app, std::shared_ptr<kestrun_broadcaster_core::core::BroadcasterApi> core) = 0;
  virtual JsonResult get_release_notice(AppHandle& app) = 0;
  virtual asio::awaitable<JsonResult> check_release(AppHandle& app) = 0;
  virtual JsonResult open_release_page(AppHandle& app, std::string url) = 0;
  virtual JsonResult usage_stats_status(AppHandle& app) = 0;
  virtual JsonResult set_usage_stats(AppHandle& app, bool consent) = 0;
};

}  // namespace kestrun_broadcaster_app
