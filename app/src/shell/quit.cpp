// Leaving the program in one order whatever asked for it: the window hidden,
// the core's start waited for, a started core shut down, the log flushed.
// A quit while on air asks first, since it cuts the broadcast.

#include "shell/quit.hpp"

#include "shell/core_start.hpp"
#include "shell/main_window.hpp"
#include "shell/shell.hpp"

#include "log/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <utility>
#include <vector>

namespace kestrun_broadcaster_app::shell {

namespace kb = kestrun_broadcaster_core;

namespace {

const kb::log::Target LOG{"kestrun_broadcaster_app::shell"};
const kb::log::Target APP_LOG{"kestrun_broadcaster_app"};

constexpr auto kQuitWaitForStart = std::chrono::seconds(10);

// Quitting and restarting: the window hidden, the core's start waited for,
// a started core shut down, then `leave`.
void leave_with(AppHandle& app, std::function<void(MainWindow&)> leave) {
  auto shell = app.state<Shell>();
  if (shell) shell->quitting.store(true);
  on_main_window(app, [&app, shell, leave = std::move(leave)](MainWindow& w) {
    // The user sees the program go at once; what follows may take a while.
    w.hide();
    if (shell) shell->window_visible.store(false);
    if (!wait_for_core_start(app, kQuitWaitForStart)) {
      APP_LOG.warn("the core is still starting after {} s; leaving without it",
                   std::chrono::duration_cast<std::chrono::seconds>(kQuitWaitForStart).count());
    }
    if (shell) {
      if (auto core = shell->broadcaster()) {
        APP_LOG.info("shutting down the core");
        core.value()->shutdown();
      }
    }
    leave(w);
  });
}

}  // namespace

void quit_now(AppHandle& app) {
  LOG.info("quit requested");
  leave_with(app, [](MainWindow& w) { w.exit(0); });
}

void restart_now(AppHandle& app, std::filesystem::path program) {
  LOG.info("restarting into {}", program);
  leave_with(app, [program = std::move(program)](MainWindow& w) { w.restart(program); });
}

std::string exec_in_place(const std::filesystem::path& program) {
  // The arguments as the kernel keeps them: the original ones, unchanged.
  std::vector<std::string> args;
  {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string arg;
    while (std::getline(in, arg, '\0')) args.push_back(arg);
  }
  if (args.empty()) args.push_back(program.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Nothing of this process (the lock of "core.lock", sockets) may live on
  // in the new one.
  ::close_range(3, ~0U, 0);
  ::execv(program.c_str(), argv.data());
  return std::strerror(errno);
}

void request_quit(AppHandle& app) {
  auto shell = app.state<Shell>();
  // Without a running core nothing is on air, so there is nothing to lose.
  bool on_air = false;
  if (shell) {
    if (auto core = shell->broadcaster()) on_air = core.value()->role() == kb::api::Role::OnAir;
  }
  if (!on_air) {
    quit_now(app);
    return;
  }
  show_main_window(app);
  ShellLabels labels = shell->labels();
  AppHandle* handle = &app;
  on_main_window(app, [handle, labels = std::move(labels)](MainWindow& w) {
    w.ask_quit(labels, [handle](bool confirmed) {
      if (!confirmed) return;
      LOG.warn("quit confirmed while on air");
      quit_now(*handle);
    });
  });
}

}  // namespace kestrun_broadcaster_app::shell
