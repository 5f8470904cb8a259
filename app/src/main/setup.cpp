// Putting the running application together in one place, in an order that
// matters: the records the commands look up are registered before the core
// starts, and the snapshot's readers before the forwarder can call them.

#include "main/setup.hpp"

#include "commands/cloud.hpp"
#include "release_check/release_check.hpp"
#include "shell/core_start.hpp"
#include "shell/forwarders.hpp"
#include "shell/main_window.hpp"
#include "shell/shell.hpp"
#include "telemetry/telemetry.hpp"
#include "tray/host_watch.hpp"
#include "tray/tray.hpp"
#include "usage/usage.hpp"

#include "api/options.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"

#include <glib.h>

#include <algorithm>
#include <memory>

namespace kestrun_broadcaster_app::main {

namespace kb = kestrun_broadcaster_core;

namespace {

const kb::log::Target LOG{"kestrun_broadcaster_app"};

}  // namespace

std::filesystem::path app_log_dir() {
  return std::filesystem::path(g_get_user_data_dir()) / kb::platform::kAppIdentifier / "logs";
}

void register_snapshot_readers(AppHandle& app) {
  AppHandle* handle = &app;
  shell::set_snapshot_readers(
      app, {telemetry::RadioTagFollower{}, [handle](const kb::api::Snapshot& s) { tray::update(*handle, s); },
            [handle](const kb::api::Snapshot& s) {
              if (auto usage = handle->state<usage::Usage>(); usage && usage->sending()) usage->observe(s);
            }});
}

kb::util::Result<void, std::string> setup(AppHandle& app, const std::vector<std::string>& args,
                                          const BuildInfo& build) {
  // Step 1: the handle is `app` itself; it lives as long as the process.
  const std::filesystem::path log_dir = app_log_dir();
  if (log_dir.empty()) return kb::util::err(std::string("the application's log directory is unknown"));

  const std::filesystem::path data_dir = kb::platform::default_data_dir();
  const std::filesystem::path shell_data_dir = std::filesystem::path(g_get_user_data_dir()) / kb::platform::kAppIdentifier;
  if (shell_data_dir.lexically_normal() != data_dir.lexically_normal()) {
    LOG.warn("the core's data directory {} differs from the window shell's {}; the core's is used", data_dir,
             shell_data_dir);
  }

  kb::api::CoreOptions options;
  options.backend_url = build.default_backend_url;
  options.data_dir = data_dir;
  options.app_version = build.version;
  options.os_label = kb::platform::os_label();
  options.device_name = kb::platform::device_name();
  options = kb::api::resolve_options(std::move(options));

  LOG.info("Kestrun Broadcaster {} ({}) starting: backend={} os=\"{}\" device=\"{}\" data_dir={} log_dir={} "
           "dev_inputs={} extra_ca={} crash_reports={}",
           build.version, build.git_sha.empty() ? std::string("unknown") : build.git_sha, options.backend_url,
           options.os_label, options.device_name, options.data_dir, log_dir,
           options.dev_inputs ? "true" : "false",
           options.extra_ca ? options.extra_ca->string() : std::string("none"),
           telemetry::enabled() ? "true" : "false");

  // The usage statistics (reading "usage.json" before the core starts) and
  // the release check's notice, empty until a check finds a newer release.
  app.manage<usage::Usage>(usage::Usage::load(options.data_dir, app.runtime()));
  app.manage<release_check::ReleaseState>(std::make_shared<release_check::ReleaseState>());

  app.manage<shell::Shell>(std::make_shared<shell::Shell>(options, log_dir));

  const bool minimized = std::find(args.begin(), args.end(), "--minimized") != args.end();
  if (!minimized) shell::show_main_window(app);

  register_snapshot_readers(app);
  shell::start_core(app);
  // The cloud link starts on "cloud-start" once the core runs.
  commands::setup(app);

  // The tray icon, then the watcher that learns whether a tray host shows it.
  if (auto tray = tray::create(app)) {
    (void)tray::set_handles(app, std::move(tray).value());
  } else {
    LOG.warn("no tray icon: {}; closing the window will minimise it", tray.error());
  }
  tray::watch_tray_host(app, minimized);

  // The daily usage report and the periodic release check, on the
  // application's run time; each lives as long as the process.
  usage::spawn_daily(app);
  release_check::spawn(app);
  return {};
}

}  // namespace kestrun_broadcaster_app::main
