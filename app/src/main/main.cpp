// kestrun-broadcaster-app [--minimized] [--automation]
//
// The program: the window with the embedded front end, the core started in
// the background. Exits 101 when the window shell cannot be built (no
// display, for one).

#include "main/setup.hpp"
#include "shell/lifecycle.hpp"
#include "telemetry/telemetry.hpp"
#include "window/gtk_app.hpp"

#include "log/log.hpp"

#include <curl/curl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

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

// Every line reaches the file at once: the program may end without its
// static destructors (see the quit), and a crash should leave its last lines.
class FlushingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
  explicit FlushingFileSink(std::shared_ptr<spdlog::sinks::rotating_file_sink_st> file) : file_(std::move(file)) {}

protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    file_->log(msg);
    file_->flush();
  }
  void flush_() override { file_->flush(); }

private:
  std::shared_ptr<spdlog::sinks::rotating_file_sink_st> file_;
};

// The rotating file "broadcaster.log": 5 MiB per file, ten files in all.
std::shared_ptr<spdlog::sinks::sink> open_log_file() {
  const auto dir = app::app_log_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  try {
    auto file = std::make_shared<spdlog::sinks::rotating_file_sink_st>((dir / "broadcaster.log").string(), 5242880, 9);
    file->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %l %n: %v",
                                                                    spdlog::pattern_time_type::utc));
    return std::make_shared<FlushingFileSink>(std::move(file));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot open the log file in %s: %s\n", dir.c_str(), e.what());
    return nullptr;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // Kept for the life of the process: the exit path never drops it.
  const auto crash_reports = app::telemetry::init(KB_APP_VERSION, KB_GIT_SHA);
  (void)crash_reports;

  kb::log::set_level(spdlog::level::info);
  auto file = open_log_file();
  if (file) kb::log::add_sink(file);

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
  shell_app.build_window();

  app::BuildInfo build{KB_APP_VERSION, KB_GIT_SHA, KB_DEFAULT_BACKEND_URL};
  if (auto ready = app::setup(shell_app, args, build); !ready) {
    std::fprintf(stderr, "error while running the Kestrun Broadcaster: %s\n", ready.error().c_str());
    return 1;
  }
  // A terminal's Ctrl+C or the session's end leaves the way the user's quit does.
  for (int signal : {SIGINT, SIGTERM}) {
    g_unix_signal_add(
        signal,
        [](gpointer data) -> gboolean {
          app::shell::request_quit(*static_cast<app::window::GtkApp*>(data));
          return G_SOURCE_REMOVE;
        },
        &shell_app);
  }
  return shell_app.run();
}
