// The cloud link starts only once the core runs, and the core starts in the
// background: a thread of its own waits for it, so neither the set-up nor a
// command ever blocks on the core's start. The link, once started, is kept
// in a cell written once, so the commands read it without waiting.

#include "commands/cloud.hpp"

#include "app/errors.hpp"
#include "commands/cloud_testing.hpp"
#include "shell/shell.hpp"

#include "log/log.hpp"
#include "runtime/async.hpp"
#include "runtime/watch.hpp"

#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <variant>

namespace kestrun_broadcaster_app::commands {

namespace kb = kestrun_broadcaster_core;
namespace cloud = kestrun_broadcaster_cloud;

namespace {

const kb::log::Target LOG{"kestrun_broadcaster_app::commands_cloud"};

// How often "cloud-start" looks at the core's start outcome.
constexpr auto kCoreCheck = std::chrono::milliseconds(200);

std::string starting() { return shell_error_json("core_unavailable", "the audio core is still starting"); }

ipc::CommandResult status_or_error(const cloud::LinkReply& reply) {
  if (!reply) return kb::util::err(cloud_error_json(reply.error()));
  return reply.value().to_json();
}

// Sends every status the link publishes to the window, the current one at
// once, whether the window is shown or not; ends when the link thread has
// gone and its channel closed.
asio::awaitable<void> forward_status(AppHandle* app, kb::runtime::WatchReceiver<cloud::CloudStatus> rx) {
  for (;;) {
    std::string payload = rx.borrow_and_mark()->to_json();
    // A window that cannot take it now gets the next one.
    (void)app->emit("cloud", std::move(payload));
    auto changed = co_await kb::runtime::async_changed(rx);
    if (!changed) break;
  }
}

// The core's start outcome as "cloud-start" waits for it.
enum class CoreState { starting, failed, running };

CoreState core_state(const shell::Shell& shell) {
  const shell::CoreOutcome* outcome = shell.core.get();
  if (!outcome) return CoreState::starting;
  return std::holds_alternative<std::string>(*outcome) ? CoreState::failed : CoreState::running;
}

// The thread "cloud-start": waits for the core, starts the link, stores it
// and starts the forwarder. Gives up silently on a quit or a failed start.
void run_cloud_start(AppHandle& app) {
  auto shell = app.state<shell::Shell>();
  auto cells = app.state<CloudShell>();
  if (!shell || !cells) return;
  std::shared_ptr<kb::core::BroadcasterApi> core;
  for (;;) {
    if (shell->quitting.load()) return;
    if (core_state(*shell) == CoreState::failed) return;
    auto taken = shell->broadcaster();
    if (taken) {
      core = std::move(taken).value();
      break;
    }
    std::this_thread::sleep_for(kCoreCheck);
  }
  auto started = cloud::CloudLink::start(std::move(core), shell->options);
  if (!started) {
    LOG.error("cloud link not started: {}", started.error());
    return;
  }
  auto forwarded = started.value().status_receiver();
  if (!cells->store(std::move(started).value())) return;
  auto task = app.runtime().spawn(forward_status(&app, std::move(forwarded)));
  (void)task;  // runs by itself for the life of the link
}

}  // namespace

bool CloudShell::store(cloud::CloudLink link) {
  int expected = kEmpty;
  if (!state_.compare_exchange_strong(expected, kWriting, std::memory_order_acq_rel)) return false;
  link_.emplace(std::move(link));
  state_.store(kReady, std::memory_order_release);
  return true;
}

const cloud::CloudLink* CloudShell::get() const {
  if (state_.load(std::memory_order_acquire) != kReady) return nullptr;
  return &*link_;
}

void setup_with_spawn_for_testing(AppHandle& app, const SpawnForTesting& spawn) {
  (void)app.manage(std::make_shared<CloudShell>());
  // The handle lives as long as the process, so the thread keeps a
  // reference to it.
  AppHandle* handle = &app;
  auto thread = spawn("cloud-start", [handle] { run_cloud_start(*handle); });
  if (!thread) {
    LOG.error("could not start the cloud link thread: {}", thread.error());
    return;
  }
}

void setup(AppHandle& app) {
  setup_with_spawn_for_testing(app, [](std::string name, std::function<void()> body) {
    auto thread = kb::util::spawn(std::move(name), std::move(body));
    if (thread) thread.value().detach();
    return thread;
  });
}

std::string cloud_error_json(const cloud::CloudError& error) { return error.to_json(); }

kb::util::Result<cloud::CloudLink, std::string> take_link(AppHandle& app) {
  if (auto cells = app.state<CloudShell>()) {
    if (const auto* link = cells->get()) return *link;
  }
  // Without a link: a failed core start stays the answer for the life of
  // the process, as it is for every core command; otherwise the core or the
  // link is still on its way.
  if (auto shell = app.state<shell::Shell>()) {
    const shell::CoreOutcome* outcome = shell->core.get();
    if (outcome) {
      if (const auto* text = std::get_if<std::string>(outcome)) return kb::util::err(std::string(*text));
    }
  }
  return kb::util::err(starting());
}

ipc::CommandResult cloud_status(AppHandle& app) {
  auto link = take_link(app);
  if (!link) return kb::util::err(std::move(link).error());
  return link.value().status().to_json();
}

asio::awaitable<ipc::CommandResult> cloud_link_start(AppHandle& app) {
  auto link = take_link(app);
  if (!link) co_return kb::util::err(std::move(link).error());
  LOG.info("cloud link requested from the window");
  auto reply = co_await link.value().link_start();
  if (!reply) LOG.warn("cloud link start failed: {}", reply.error().display());
  co_return status_or_error(reply);
}

asio::awaitable<ipc::CommandResult> cloud_link_cancel(AppHandle& app) {
  auto link = take_link(app);
  if (!link) co_return kb::util::err(std::move(link).error());
  auto reply = co_await link.value().ask(cloud::Msg::Kind::LinkCancel);
  co_return status_or_error(reply);
}

asio::awaitable<ipc::CommandResult> cloud_unlink(AppHandle& app) {
  auto link = take_link(app);
  if (!link) co_return kb::util::err(std::move(link).error());
  LOG.info("cloud unlink requested from the window");
  auto reply = co_await link.value().ask(cloud::Msg::Kind::Unlink);
  co_return status_or_error(reply);
}

}  // namespace kestrun_broadcaster_app::commands
