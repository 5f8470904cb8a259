// The stand-alone mode's commands. Saving and deleting a profile may wait for
// the keychain, so they run on the blocking pool with a handle of their own,
// never on the main thread or a worker.

#include "commands/standalone.hpp"

#include "app/errors.hpp"

#include "json/codec.hpp"
#include "log/log.hpp"

#include <utility>

namespace kestrun_broadcaster_app::commands {

namespace kb = kestrun_broadcaster_core;

namespace {
const kb::log::Target LOG{"kestrun_broadcaster_app::commands_standalone"};
}  // namespace

ipc::CommandResult set_mode(const commands::CoreHandle& core, kb::api::Mode mode) {
  LOG.info("mode: {}", kb::json::variant_name(mode));
  auto r = core->set_mode(mode);
  if (!r) return kb::util::err(core_error_json(r.error()));
  return std::string("null");
}

ipc::CommandResult list_profiles(const commands::CoreHandle& core) { return kb::json::to_text(core->list_profiles()); }

asio::awaitable<ipc::CommandResult> save_profile(commands::CoreHandle core, kb::runtime::Handle pool,
                                                 kb::api::ServerProfile profile, std::optional<std::string> password) {
  // The core takes its locks and may wait for the keychain: never on the
  // main thread or a worker.
  auto job = [handle = std::shared_ptr<kb::core::BroadcasterApi>(core->clone()), profile = std::move(profile),
              password = std::move(password)]() mutable {
    return handle->save_profile(std::move(profile), std::move(password));
  };
  core.reset();
  auto task = pool.spawn_blocking(std::move(job));
  auto r = co_await task.async_join();
  if (!r) co_return kb::util::err(shell_error_json("other", r.error().description));
  auto& saved = *r;
  if (!saved) {
    LOG.warn("saving a server profile failed: {}", saved.error().display());
    co_return kb::util::err(core_error_json(saved.error()));
  }
  co_return kb::json::to_text(*saved);
}

asio::awaitable<ipc::CommandResult> delete_profile(commands::CoreHandle core, kb::runtime::Handle pool,
                                                   std::string id) {
  auto job = [handle = std::shared_ptr<kb::core::BroadcasterApi>(core->clone()), id = std::move(id)] {
    return handle->delete_profile(id);
  };
  core.reset();
  auto task = pool.spawn_blocking(std::move(job));
  auto r = co_await task.async_join();
  if (!r) co_return kb::util::err(shell_error_json("other", r.error().description));
  if (!*r) co_return kb::util::err(core_error_json(r->error()));
  co_return std::string("null");
}

asio::awaitable<ipc::CommandResult> test_connection(commands::CoreHandle core, kb::api::ServerProfile profile,
                                                    std::optional<std::string> password) {
  auto call = core->test_connection(std::move(profile), std::move(password));
  auto r = co_await call.result();
  if (!r) co_return kb::util::err(core_error_json(r.error()));
  co_return kb::json::to_text(*r);
}

}  // namespace kestrun_broadcaster_app::commands
