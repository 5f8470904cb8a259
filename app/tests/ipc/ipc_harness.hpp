#pragma once
// What the IPC tests share: a headless application (its GLib main loop on a
// thread of its own as the main thread, the real run time, events recorded),
// the shell registered with it, and invocations made on that main thread as
// the window shell makes them.

#include "app/desktop.hpp"
#include "app/headless.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/invocation.hpp"
#include "shell/shell.hpp"

#include "runtime/oneshot.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ipc_test {

namespace kb = kestrun_broadcaster_core;
namespace app = kestrun_broadcaster_app;

struct Emitted {
  std::string name;
  std::string payload;
  std::thread::id thread;
};

// The window's facilities and the desktop services as the tests set them:
// every call is recorded with its arguments and thread; the dialog stays open
// until the test answers it.
class FakeDesktop final : public app::Desktop {
public:
  struct Call {
    std::string op;
    std::vector<std::string> args;
    std::thread::id thread;
  };

  std::vector<Call> calls() const;
  std::vector<Call> calls_of(std::string_view op) const;
  void clear_calls();

  // The dialogs opened so far and not yet answered.
  std::size_t open_dialogs() const;
  std::optional<app::FileDialog> last_dialog() const;
  // Answers the oldest open dialog; false when none is open.
  bool answer_dialog(std::optional<std::string> path);
  // Drops every open dialog unanswered (as a window that went away).
  void drop_dialogs();

  // What the facilities answer.
  void set_autostart_failure(std::optional<std::string> text);
  void set_tray_created(bool created) { tray_created_.store(created); }
  void set_telemetry(bool on) { telemetry_.store(on); }

  void open_file_dialog(app::FileDialog dialog, app::DialogAnswer answer) override;
  kb::util::Result<bool, std::string> autostart_enabled() override;
  kb::util::Result<void, std::string> set_autostart(bool enabled) override;
  void request_quit(app::AppHandle& app) override;
  void relabel_tray(app::AppHandle& app) override;
  bool tray_created(const app::AppHandle& app) override;
  bool telemetry_enabled() override;
  asio::awaitable<app::JsonResult> check_update(app::AppHandle& app) override;
  asio::awaitable<app::JsonResult> install_update(app::AppHandle& app,
                                                  std::shared_ptr<kb::core::BroadcasterApi> core) override;
  app::JsonResult get_release_notice(app::AppHandle& app) override;
  asio::awaitable<app::JsonResult> check_release(app::AppHandle& app) override;
  app::JsonResult open_release_page(app::AppHandle& app, std::string url) override;
  app::JsonResult usage_stats_status(app::AppHandle& app) override;
  app::JsonResult set_usage_stats(app::AppHandle& app, bool consent) override;

private:
  void record(std::string op, std::vector<std::string> args = {});

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::vector<std::pair<app::FileDialog, app::DialogAnswer>> dialogs_;
  std::optional<app::FileDialog> last_dialog_;
  bool autostart_ = false;
  std::optional<std::string> autostart_failure_;
  std::atomic<bool> tray_created_{false};
  std::atomic<bool> telemetry_{false};
};

// The answer a reply got, and the thread it was delivered on.
struct Got {
  app::ipc::Answer answer;
  std::thread::id thread;
};

// One invocation on its way.
struct Pending {
  bool handled = false;
  // Answered before the dispatcher's call returned.
  bool answered_inside = false;
  std::optional<kb::runtime::OneshotReceiver<Got>> rx;

  // The answer; an "unanswered" rejection after `limit`.
  Got wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
};

class Harness {
public:
  explicit Harness(kb::api::CoreOptions options = {});
  ~Harness();

  // Dispatches on the main thread; an unknown name is rejected as the bridge
  // does, with `command_not_found`. `args` is JSON text.
  Pending start(std::string_view name, std::string_view args = "{}");
  // `start`, then waits for the answer.
  Got invoke(std::string_view name, std::string_view args = "{}");

  app::HeadlessApp& app() { return *app_; }
  FakeDesktop& desktop() { return *desktop_; }
  app::shell::Shell& shell() { return *shell_; }
  std::thread::id main_id() const { return app_->main_thread_id(); }
  // The ids of the run time's workers (both occupied at once to find them).
  std::set<std::thread::id> worker_ids();

  std::vector<Emitted> emitted() const;

private:
  std::shared_ptr<FakeDesktop> desktop_ = std::make_shared<FakeDesktop>();
  std::unique_ptr<app::HeadlessApp> app_;
  std::shared_ptr<app::shell::Shell> shell_;
  mutable std::mutex emitted_mutex_;
  std::vector<Emitted> emitted_;
};

}  // namespace ipc_test
