// The desktop the real window gives the commands. It is the only route of the
// update commands, which need the window to restart the program in place.

#include "window/desktop.hpp"

#include "window/autostart.hpp"
#include "window/dialogs.hpp"

#include "app/no_desktop.hpp"
#include "commands/updater.hpp"
#include "shell/quit.hpp"
#include "shell/shell.hpp"
#include "telemetry/telemetry.hpp"
#include "tray/tray.hpp"

#include <filesystem>
#include <utility>

namespace kestrun_broadcaster_app::window {

namespace kb = kestrun_broadcaster_core;

namespace {

// Joins the window's own services and the windowless desktop behind one interface. Dialogs, start
// at login, quitting, the tray and telemetry go straight to their modules, while release and usage
// statistics calls pass to `base_`. The update commands get settings built afresh from the shell's
// state at each call, and installing also gets a callback that restarts the program. Apart from
// `base_` the object holds no state of its own.
class WindowDesktop final : public Desktop {
public:
  WindowDesktop() : base_(no_desktop()) {}

  void open_file_dialog(FileDialog dialog, DialogAnswer answer) override {
    open_file_picker(dialog, std::move(answer));
  }
  // A new Autostart each time works out the folder and executable again, so nothing stale is kept
  // between calls.
  kb::util::Result<bool, std::string> autostart_enabled() override { return Autostart().enabled(); }
  kb::util::Result<void, std::string> set_autostart(bool enabled) override { return Autostart().set(enabled); }
  void request_quit(AppHandle& app) override { shell::request_quit(app); }
  // The labels were replaced: the tray (when there is one) takes them here.
  void relabel_tray(AppHandle& app) override { tray::relabel(app); }
  bool tray_created(const AppHandle& app) override { return tray::created(app); }
  bool telemetry_enabled() override { return telemetry::enabled(); }
  asio::awaitable<JsonResult> check_update(AppHandle& app) override {
    // This is no coroutine itself: it hands on the command's awaitable, and the settings are built
    // at the call, before anything is awaited.
    return commands::check_update(app, update_settings(app));
  }
  asio::awaitable<JsonResult> install_update(AppHandle& app,
                                             std::shared_ptr<kb::core::BroadcasterApi> core) override {
    return commands::install_update(app, std::move(core), update_settings(app),
                                   [](AppHandle& a, const std::filesystem::path& program,
                                      kb::core::MaintenanceHold hold) {
                                     // Kept until the process is replaced: the core
                                     // stays off air to the end.
                                     static kb::core::MaintenanceHold kept;
                                     // Must come before the restart. The parameter `hold` ends
                                     // with this callback, whereas the static outlives it, so the
                                     // hold stays in place even after `restart_now` returns.
                                     kept = std::move(hold);
                                     shell::restart_now(a, program);
                                   });
  }
  JsonResult get_release_notice(AppHandle& app) override { return base_->get_release_notice(app); }
  asio::awaitable<JsonResult> check_release(AppHandle& app) override { return base_->check_release(app); }
  JsonResult open_release_page(AppHandle& app, std::string url) override {
    return base_->open_release_page(app, std::move(url));
  }
  JsonResult usage_stats_status(AppHandle& app) override { return base_->usage_stats_status(app); }
  JsonResult set_usage_stats(AppHandle& app, bool consent) override { return base_->set_usage_stats(app, consent); }

private:
  static updater::Settings update_settings(AppHandle& app) {
    // Without a shell in the application's state the version passed on is an empty string, so the
    // settings can still be built.
    auto shell = app.state<shell::Shell>();
    return updater::build_settings(shell ? shell->options.app_version : std::string());
  }

  std::shared_ptr<Desktop> base_;
};

}  // namespace

// Each call makes a separate object, owned by whoever keeps the returned pointer.
std::shared_ptr<Desktop> window_desktop() { return std::make_shared<WindowDesktop>(); }

}  // namespace kestrun_broadcaster_app::window
