// kestrun-broadcaster-app [--minimized] [--automation]
//
// The program: the window with the embedded front end, the core started in
// the background. Exits 101 when the window shell cannot be built (no
// display, for one).

#include "main/setup.hpp"
#include "shell/main_window.hpp"
#include "shell/quit.hpp"
#include "telemetry/telemetry.hpp"
#include "tray/indicator.hpp"
#include "window/app_log.hpp"
#include "window/gtk_app.hpp"
#include "window/single_instance.hpp"

#include "log/log.hpp"

#include <curl/curl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kb = kestrun_broadcaster_core;
namespace app = kestrun_broadcaster_app;

namespace {

constexpr int kShellBuildFailed = 101;

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // Kept for the life of the process: the exit path never drops it.
  const auto crash_reports = app::telemetry::init(KB_APP_VERSION, KB_GIT_SHA);
  (void)crash_reports;

  // ---- one instance per session: a later launch hands over and ends here ----
  const app::window::InstanceClaim instance = app::window::claim_single_instance(args);
  if (instance.kind == app::window::InstanceClaim::Kind::Handed) {
    if (!instance.problem.empty()) {
      std::fprintf(stderr, "could not reach the running instance: %s\n", instance.problem.c_str());
    }
    std::fflush(nullptr);
    _exit(0);
  }

  // ---- the log: the rotating file beside standard output, GLib's lines too ----
  kb::log::set_level(spdlog::level::info);
  auto file = app::window::open_log_file(app::main::app_log_dir());
  if (file) kb::log::add_sink(file);
  app::window::route_glib_log();
  if (instance.kind == app::window::InstanceClaim::Kind::Unguarded) {
    kb::log::Target("kestrun_broadcaster_app").warn("running without the single-instance guard: {}", instance.problem);
  }

  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "error while building the Kestrun Broadcaster: cannot open the display \"%s\"\n",
                 g_getenv("DISPLAY") ? g_getenv("DISPLAY") : "");
    return kShellBuildFailed;
  }
  app::window::WindowOptions options;
  options.automation = std::find(args.begin(), args.end(), "--automation") != args.end();
  auto built = app::window::GtkApp::create(options);
  if (!built) {
    std::fprintf(stderr, "error while building the Kestrun Broadcaster: %s\n", built.error().c_str());
    return kShellBuildFailed;
  }
  auto& shell_app = *built.value();
  shell_app.before_exit = [file] {
    if (file) file->flush();
  };
  if (instance.kind == app::window::InstanceClaim::Kind::First) {
    shell_app.before_restart = [] { app::window::release_single_instance(); };
  }
  shell_app.build_window();

  // The tray draws through AppIndicator, loaded when the set-up builds it.
  shell_app.manage<app::tray::TrayBackend>(app::tray::indicator_backend());

  app::main::BuildInfo build{KB_APP_VERSION, KB_GIT_SHA, KB_DEFAULT_BACKEND_URL};
  if (auto ready = app::main::setup(shell_app, args, build); !ready) {
    std::fprintf(stderr, "error while running the Kestrun Broadcaster: %s\n", ready.error().c_str());
    return 1;
  }
  // ---- a later launch brings this instance's window forward ----
  app::window::on_second_instance([&shell_app](std::vector<std::string>, std::string) {
    app::shell::show_main_window(shell_app);
  });

  // A terminal's Ctrl+C, the closing of the terminal that started the program
  // or the session's end leaves the way a confirmed quit does: nobody is there
  // to answer a question, and the core still stops in order and saves.
  struct Ending {
    int signal;
    const char* name;
    app::window::GtkApp* app;
  };
  static Ending endings[] = {{SIGINT, "SIGINT", nullptr}, {SIGTERM, "SIGTERM", nullptr}, {SIGHUP, "SIGHUP", nullptr}};
  for (Ending& ending : endings) {
    ending.app = &shell_app;
    g_unix_signal_add(
        ending.signal,
        [](gpointer data) -> gboolean {
          const auto* e = static_cast<const Ending*>(data);
          kb::log::Target("kestrun_broadcaster_app").info("quitting on {}", e->name);
          app::shell::quit_now(*e->app);
          return G_SOURCE_REMOVE;
        },
        &ending);
  }
  return shell_app.run();
}
