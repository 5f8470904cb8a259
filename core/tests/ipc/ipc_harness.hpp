#pragma once
// What the IPC tests share: a headless application (its GLib main loop on a
// thread of its own as the main thread, the real run time, events recorded),
// the shell registered with it, and invocations made on that main thread as
// the window shell makes them.

#include "app/headless.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/invocation.hpp"
#include "shell/shell.hpp"

#include "runtime/oneshot.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ipc_test {

namespace kb = kestrun_broadcaster_core;
namespace app = kestrun_broadcaster_app;

struct Emitted {
  std::string name;
  std::string payload;
  std::thread::id thread;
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
  app::shell::Shell& shell() { return *shell_; }
  std::thread::id main_id() const { return app_->main_thread_id(); }
  // The ids of the run time's workers (both occupied at once to find them).
  std::set<std::thread::id> worker_ids();

  std::vector<Emitted> emitted() const;

private:
  std::unique_ptr<app::HeadlessApp> app_;
  std::shared_ptr<app::shell::Shell> shell_;
  mutable std::mutex emitted_mutex_;
  std::vector<Emitted> emitted_;
};

}  // namespace ipc_test
