// The window shell's loop with a fake core, for the restart test: it holds
// the session's single-instance name, checks for an update at the URL of
// its first argument, installs it over the file of its second and restarts
// into it through the shell's own exit path.
//
//   restart_probe MANIFEST_URL TARGET PUBLIC_KEY [more arguments...]

#include "shell/quit.hpp"
#include "shell/shell.hpp"
#include "commands/updater.hpp"
#include "window/gtk_app.hpp"
#include "window/single_instance.hpp"

#include "support/fake_broadcaster.hpp"

#include "log/log.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace app = kestrun_broadcaster_app;
namespace kb = kestrun_broadcaster_core;

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::vector<std::string> args(argv, argv + argc);
  const auto instance = app::window::claim_single_instance(args);
  if (instance.kind != app::window::InstanceClaim::Kind::First) return 4;
  if (!gtk_init_check(&argc, &argv)) return 5;
  auto built = app::window::GtkApp::create({});
  if (!built) return 6;
  auto& shell_app = *built.value();
  shell_app.before_restart = [] { app::window::release_single_instance(); };
  shell_app.build_window();
  auto shell = std::make_shared<app::shell::Shell>(kb::api::CoreOptions{});
  shell_app.manage<app::shell::Shell>(shell);
  shell->core.store(std::unique_ptr<kb::core::BroadcasterApi>(new kb_test::FakeBroadcaster()));

  app::updater::Settings settings;
  settings.endpoint = args[1];
  settings.target = args[2];
  settings.public_key = args[3];
  settings.current_version = "0.4.0";
  app::AppHandle* handle = &shell_app;
  (void)shell_app.runtime().spawn([handle, shell, settings]() -> asio::awaitable<void> {
    auto checked = co_await app::commands::check_update(*handle, settings);
    if (!checked) {
      std::fprintf(stderr, "check failed: %s\n", checked.error().c_str());
      std::fflush(stderr);
      _exit(7);
    }
    auto core = shell->broadcaster();
    auto failed = co_await app::commands::install_update(
        *handle, core.value(), settings,
        [](app::AppHandle& a, const std::filesystem::path& program, kb::core::MaintenanceHold hold) {
          static kb::core::MaintenanceHold kept;
          kept = std::move(hold);
          app::shell::restart_now(a, program);
        });
    std::fprintf(stderr, "install failed: %s\n", failed ? "answered" : failed.error().c_str());
    std::fflush(stderr);
    _exit(8);
  });
  return shell_app.run();
}
