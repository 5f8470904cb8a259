#include "app/desktop.hpp"

#include "app/handle.hpp"
#include "commands/errors.hpp"
#include "shell/shell.hpp"
#include "telemetry/telemetry.hpp"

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
  bool tray_created(const shell::Shell&) override { return false; }
  bool telemetry_enabled() override { return telemetry::enabled(); }

  asio::awaitable<JsonResult> check_update(AppHandle&) override {
    co_return kb::util::err(commands::shell_error_json("update_check_failed", kNoWindow));
  }
  asio::awaitable<JsonResult> install_update(AppHandle&, std::shared_ptr<kb::core::BroadcasterApi>) override {
    co_return kb::util::err(commands::shell_error_json("update_not_found", "check for updates first"));
  }
  JsonResult get_release_notice(AppHandle&) override { return std::string("null"); }
  asio::awaitable<JsonResult> check_release(AppHandle&) override {
    co_return kb::util::err(commands::shell_error_json("update_check_failed", "release check is off"));
  }
  JsonResult open_release_page(AppHandle&, std::string) override {
    return kb::util::err(commands::shell_error_json("open_failed", kNoWindow));
  }
  JsonResult usage_stats_status(AppHandle&) override { return std::string(R"({"available":false,"consent":null})"); }
  JsonResult set_usage_stats(AppHandle&, bool) override {
    return kb::util::err(commands::shell_error_json("usage_stats_failed", kNoWindow));
  }
};

}  // namespace

std::shared_ptr<Desktop> no_desktop() { return std::make_shared<NoDesktop>(); }

}  // namespace kestrun_broadcaster_app
