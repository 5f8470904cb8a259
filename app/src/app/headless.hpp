#pragma once
// An application handle without a display: a GLib main loop on a thread of
// its own ("main") stands in for the window shell's main thread, the run time
// is the real one, and events go to a function the owner gives (a test
// records them). Nothing here needs a window system.

#include "app/handle.hpp"
#include "app/no_desktop.hpp"

#include "runtime/runtime.hpp"
#include "util/result.hpp"
#include "util/thread.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace kestrun_broadcaster_app {

class GlibMainThread;

class HeadlessApp final : public AppHandle {
public:
  using Emitter = std::function<kestrun_broadcaster_core::util::Result<void, std::string>(std::string_view name,
                                                                                          std::string payload)>;

  // Starts the main loop's thread and a run time of `workers` workers named
  // `runtime_name`; a refused thread gives its error text.
  static kestrun_broadcaster_core::util::Result<std::unique_ptr<HeadlessApp>, std::string> start(
      Emitter emitter, std::size_t workers = 2, std::string runtime_name = "shell-rt");
  // Ends the run time first (its tasks' last answers still reach the loop),
  // then the main loop.
  ~HeadlessApp() override;

  const std::shared_ptr<MainThread>& main_thread() const override { return main_; }
  kestrun_broadcaster_core::runtime::Handle runtime() const override;
  kestrun_broadcaster_core::util::Result<void, std::string> emit(std::string_view name, std::string payload) override;
  std::shared_ptr<Desktop> desktop() const override { return desktop_; }
  // Replaces `no_desktop`; only before the first command is dispatched.
  void set_desktop(std::shared_ptr<Desktop> desktop) { desktop_ = std::move(desktop); }

  // Runs `job` on the main thread and waits until it has run. Never call it
  // on the main thread.
  void run_on_main(std::function<void()> job);
  std::thread::id main_thread_id() const;

private:
  HeadlessApp(Emitter emitter, std::shared_ptr<GlibMainThread> main,
              std::optional<kestrun_broadcaster_core::runtime::Runtime> runtime);

  Emitter emitter_;
  std::shared_ptr<Desktop> desktop_ = no_desktop();
  std::shared_ptr<GlibMainThread> glib_;
  std::shared_ptr<MainThread> main_;
  std::optional<kestrun_broadcaster_core::runtime::Runtime> runtime_;
};

}  // namespace kestrun_broadcaster_app
