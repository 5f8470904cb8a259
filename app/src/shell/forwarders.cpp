// The forwarders run as tasks on the application's run time and wait on the
// core's watch channels, so the core never waits for the page or a reader;
// levels are spaced so a busy meter cannot flood the window.

#include "shell/forwarders.hpp"

#include "shell/events.hpp"
#include "shell/shell.hpp"

#include "json/codec.hpp"
#include "log/log.hpp"
#include "runtime/async.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

namespace kestrun_broadcaster_app::shell {

namespace kb = kestrun_broadcaster_core;

namespace {

const kb::log::Target LOG{"kestrun_broadcaster_app::shell"};

constexpr auto kLevelsSpacing = std::chrono::milliseconds(50);

// Registered with the handle, so fixed once registered: the forwarder reads
// it without a lock of its own.
struct SnapshotReaders {
  std::vector<SnapshotReader> readers;
};

asio::awaitable<void> forward_snapshots(AppHandle* app, std::shared_ptr<Shell> shell,
                                        std::unique_ptr<kb::core::BroadcasterApi> core) {
  auto& rx = core->snapshots();
  for (;;) {
    std::string text;
    kb::api::Snapshot snapshot;
    {
      auto current = rx.borrow_and_mark();
      snapshot = *current;
    }
    if (shell->window_visible.load()) text = kb::json::to_text(snapshot);
    if (auto readers = app->state<SnapshotReaders>()) {
      for (const auto& read : readers->readers) read(snapshot);
    }
    if (!text.empty() && shell->window_visible.load()) (void)emit_event(*app, "snapshot", std::move(text));
    auto next = co_await kb::runtime::async_changed(rx);
    if (!next) {
      LOG.warn("core snapshot channel closed");
      co_return;
    }
  }
}

asio::awaitable<void> forward_levels(AppHandle* app, std::shared_ptr<Shell> shell,
                                     std::unique_ptr<kb::core::BroadcasterApi> core) {
  auto& rx = core->levels();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto last = std::chrono::steady_clock::now() - kLevelsSpacing;
  for (;;) {
    auto next = co_await kb::runtime::async_changed(rx);
    if (!next) co_return;
    const auto due = last + kLevelsSpacing;
    if (std::chrono::steady_clock::now() < due) {
      timer.expires_at(due);
      co_await timer.async_wait(asio::use_awaitable);
    }
    std::string text;
    {
      auto current = rx.borrow_and_mark();
      text = kb::json::to_text(*current);
    }
    last = std::chrono::steady_clock::now();
    if (shell->window_visible.load()) (void)emit_event(*app, "levels", std::move(text));
  }
}

}  // namespace

bool set_snapshot_readers(AppHandle& app, std::vector<SnapshotReader> readers) {
  return app.manage<SnapshotReaders>(std::make_shared<SnapshotReaders>(SnapshotReaders{std::move(readers)}));
}

void spawn_forwarders(AppHandle& app) {
  auto shell = app.state<Shell>();
  if (!shell) return;
  auto core = shell->broadcaster();
  if (!core) return;
  (void)app.runtime().spawn(forward_snapshots(&app, shell, core.value()->clone()));
  (void)app.runtime().spawn(forward_levels(&app, shell, core.value()->clone()));
}

}  // namespace kestrun_broadcaster_app::shell
