// What a program without a window answers: the window's facilities refuse
// with one text, quitting only marks the shell, and the release check and the
// usage statistics run for real since they need no window.

#include "app/no_desktop.hpp"

#include "app/errors.hpp"
#include "app/handle.hpp"
#include "release_check/release_check.hpp"
#include "shell/shell.hpp"
#include "telemetry/telemetry.hpp"
#include "usage/usage.hpp"

namespace kestrun_broadcaster_app {

namespace kb = kestrun_broadcaster_core;

namespace {

const char* const kNoWindow = "not available without a window";

class NoDesktop final : public Desktop {
public:
  void open_file_dialog(FileDialog, DialogAnswer answer) override { answer(std::nullopt); }
  kb::util::Result<bool, std::string> autostart_enabled() override { return kb::util::err(std::string(kNoWindow)); }
  kb::util::Result<void, std::string> set_autostart(bool) override { return kb::util::err(std::string(kNoWindow)); }

  void request_quit(AppHandle& app) override {
    if (auto shell = app.state<shell::Shell>()) shell->quitting.store(true);
  }
  void relabel_tray(AppHandle&) override {}
  bool tray_created(const AppHandle&) override { return false; }
  bool telemetry_enabled() override { return telemetry::enabled(); }

  asio::awaitable<JsonResult> check_update(AppHandle&) override {
    co_return kb::util::err(shell_error_json("update_check_failed", kNoWindow));
  }
  asio::awaitable<JsonResult> install_update(AppHandle&, std::shared_ptr<kb::core::BroadcasterApi>) override {
    co_return kb::util::err(shell_error_json("update_not_found", "check for updates first"));
  }
  // The release check and the usage statistics need no window.
  JsonResult get_release_notice(AppHandle& app) override { return release_check::get_release_notice(app); }
  asio::awaitable<JsonResult> check_release(AppHandle& app) override { return release_check::check_release(app); }
  JsonResult open_release_page(AppHandle& app, std::string url) override {
    return release_check::open_release_page(app, url);
  }
  JsonResult usage_stats_status(AppHandle& app) override { return usage::usage_stats_status(app); }
  JsonResult set_usage_stats(AppHandle& app, bool consent) override { return usage::set_usage_stats(app, consent); }
};

}  // namespace

std::shared_ptr<Desktop> no_desktop() { return std::make_shared<NoDesktop>(); }

}  // namespace kestrun_broadcaster_app
