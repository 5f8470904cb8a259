// The window's own commands. None needs the core, so they answer while it is
// still starting; the page's log lines are rationed and cut here, because the
// page is the one writer of the log that the program does not control.

#include "commands/window.hpp"

#include "app/errors.hpp"
#include "commands/build_info.hpp"

#include "json/write.hpp"
#include "log/log.hpp"
#include "runtime/oneshot.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"
#include "util/use_check.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <utility>
#include <variant>

namespace kestrun_broadcaster_app::commands {

namespace kb = kestrun_broadcaster_core;

namespace {

const kb::log::Target LOG{"kestrun_broadcaster_app::commands"};
const kb::log::Target UI{"ui"};

const std::string kNull = "null";

// The page's message is at most this many characters (code points).
constexpr std::size_t kUiLogLimit = 2000;

// The page's lines: a steady 20 a second with bursts of up to 100, so a page
// gone wild cannot rotate the start banner and earlier errors out of the
// log. What is over it is counted; the count is written once the page has
// been quiet for a second.
constexpr double kUiLinesPerSecond = 20.0;
constexpr double kUiLineBurst = 100.0;
constexpr auto kUiCalm = std::chrono::seconds(1);

class PageLineBudget {
public:
  struct Take {
    bool write = false;
    std::uint64_t dropped = 0;  // to report before this line
  };

  Take take(kb::util::SteadyTime now) {
    const auto in_use = serial_.enter("take");
    if (!started_) {
      started_ = true;
      last_ = now;
    }
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    if (elapsed > 0) tokens_ = std::min(kUiLineBurst, tokens_ + elapsed * kUiLinesPerSecond);
    last_ = std::max(last_, now);
    if (tokens_ < 1.0) {
      ++dropped_;
      last_drop_ = now;
      return {};
    }
    tokens_ -= 1.0;
    Take out{true, 0};
    if (dropped_ != 0 && now - last_drop_ >= kUiCalm) out.dropped = std::exchange(dropped_, 0);
    return out;
  }

private:
  bool started_ = false;
  double tokens_ = kUiLineBurst;
  kb::util::SteadyTime last_{};
  kb::util::SteadyTime last_drop_{};
  std::uint64_t dropped_ = 0;
  kb::util::SerialUseCheck serial_{"PageLineBudget"};
};

PageLineBudget& page_line_budget() {
  static PageLineBudget budget;
  return budget;
}

std::string path_text(const std::filesystem::path& p) { return kb::util::to_utf8_lossy(p.native()); }

}  // namespace

std::string AppInfo::to_json() const {
  kb::json::TextWriter w(kb::json::TextWriter::Style::Compact);
  w.begin_object();
  w.key("version");
  w.string(version);
  w.key("gitSha");
  w.string(gitSha);
  w.key("os");
  w.string(os);
  w.key("dataDir");
  w.string(dataDir);
  w.key("logDir");
  w.string(logDir);
  w.key("deviceName");
  w.string(deviceName);
  w.key("backendUrl");
  w.string(backendUrl);
  w.key("trayAvailable");
  w.boolean(trayAvailable);
  w.key("crashReports");
  w.boolean(crashReports);
  w.key("coreError");
  if (coreError) {
    w.string(*coreError);
  } else {
    w.null();
  }
  w.end_object();
  return w.take();
}

namespace {

using Picked = kb::util::Result<std::optional<std::string>, std::string>;

// The dialog's blocking part: the window's objects live on the main thread,
// so the dialog is opened there, and this job only waits for its answer.
kb::runtime::Task<Picked> start_picker(AppHandle& app, const shell::ShellLabels& labels, kb::runtime::Handle pool) {
  FileDialog dialog{labels.pickFileTitle,
                    {{labels.textFiles, {"txt", "xml", "json", "csv", "log"}}, {labels.allFiles, {"*"}}}};
  return pool.spawn_blocking([main = app.main_thread(), desktop = app.desktop(), dialog = std::move(dialog)]() -> Picked {
    auto [tx, rx] = kb::runtime::oneshot<std::optional<std::string>>();
    auto sender = std::make_shared<kb::runtime::OneshotSender<std::optional<std::string>>>(std::move(tx));
    main->post([desktop, dialog, sender] {
      desktop->open_file_dialog(dialog, [sender](std::optional<std::string> path) { (void)sender->send(std::move(path)); });
    });
    sender.reset();
    auto picked = rx.recv();
    if (!picked) return kb::util::err(std::string("the file dialog closed without an answer"));
    return std::move(picked).value();
  });
}

ipc::CommandResult picked_reply(kb::runtime::TaskResult<Picked> picked) {
  if (!picked) return kb::util::err(shell_error_json("other", picked.error().description));
  if (!*picked) return kb::util::err(shell_error_json("other", picked->error()));
  const auto& path = picked->value();
  if (!path) return kNull;
  kb::json::TextWriter w(kb::json::TextWriter::Style::Compact);
  w.string(*path);
  return w.take();
}

}  // namespace

asio::awaitable<ipc::CommandResult> pick_nowplaying_file(AppHandle& app, std::shared_ptr<shell::Shell> shell,
                                                         kb::runtime::Handle pool) {
  // A copy: the lock is not held while the user chooses.
  auto task = start_picker(app, shell->labels(), pool);
  shell.reset();
  co_return picked_reply(co_await task.async_join());
}

ipc::CommandResult get_autostart(AppHandle& app) {
  auto on = app.desktop()->autostart_enabled();
  if (!on) return kb::util::err(shell_error_json("autostart_failed", on.error()));
  return std::string(*on ? "true" : "false");
}

ipc::CommandResult set_autostart(AppHandle& app, bool enabled) {
  auto done = app.desktop()->set_autostart(enabled);
  LOG.info("start at login: {}", enabled ? "true" : "false");
  if (!done) return kb::util::err(shell_error_json("autostart_failed", done.error()));
  return kNull;
}

AppInfo app_info(AppHandle& app, const shell::Shell& shell) {
  AppInfo info;
  const auto& o = shell.options;
  info.version = o.app_version;
  info.gitSha = std::string(git_sha());
  info.os = o.os_label;
  info.dataDir = path_text(o.data_dir);
  info.logDir = path_text(shell.log_dir);
  info.deviceName = o.device_name;
  info.backendUrl = o.backend_url;
  auto desktop = app.desktop();
  info.trayAvailable = desktop->tray_created(app) && shell.tray_host_available.load();
  info.crashReports = desktop->telemetry_enabled();
  if (const auto* outcome = shell.core.get()) {
    if (const auto* text = std::get_if<std::string>(outcome)) info.coreError = *text;
  }
  return info;
}

ipc::CommandResult get_app_info(AppHandle& app, const shell::Shell& shell) { return app_info(app, shell).to_json(); }

ipc::CommandResult ui_log(std::string_view level, std::string_view message) {
  // The text is an argument, never the format: the facade shows its line
  // breaks and other control characters as escapes, so the page cannot
  // write a line that passes for another.
  const auto budget = page_line_budget().take(kb::util::steady_now());
  if (budget.dropped != 0) UI.warn("dropped {} lines from the page", budget.dropped);
  if (!budget.write) return kNull;
  const std::string_view cut = kb::util::first_chars(message, kUiLogLimit);
  if (level == "warn") {
    UI.warn("{}", cut);
  } else if (level == "error") {
    UI.error("{}", cut);
  } else {
    UI.info("{}", cut);
  }
  return kNull;
}

ipc::CommandResult quit_app(AppHandle& app) {
  app.desktop()->request_quit(app);
  return kNull;
}

asio::awaitable<ipc::CommandResult> set_shell_labels(AppHandle& app, std::shared_ptr<shell::Shell> shell,
                                                     shell::ShellLabels labels) {
  shell->replace_labels(std::move(labels));
  // The labels' lock is released: the tray takes its own copy.
  app.desktop()->relabel_tray(app);
  co_return kNull;
}

}  // namespace kestrun_broadcaster_app::commands
