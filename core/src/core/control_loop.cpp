// The control loop: other local programs drive a running core by dropping
// request files into "control" (control/control.hpp). Each command runs the
// same operation as the window's command of the same meaning, with the same
// checks, log lines and errors.

#include "core/core.hpp"

#include "log/log.hpp"

#include <chrono>
#include <stdexcept>

namespace kestrun_broadcaster_core::core {

namespace {

const log::Target LOG{"kestrun_broadcaster_core::core"};

// A plain pace: the shutdown does not cut it short, the run time's end does.
constexpr std::chrono::seconds kPass{1};

template <typename T>
T joined(runtime::TaskResult<T> done) {
  if (!done) throw std::runtime_error("core job failed: " + done.error().description);
  return std::move(done).value();
}

}  // namespace

asio::awaitable<util::Result<void, api::CoreError>> Core::run_command(std::shared_ptr<Core> core,
                                                                     control::ControlCommand command) {
  if (std::holds_alternative<control::GoOnAir>(command)) {
    auto on_air = go_on_air(core);
    co_return co_await std::move(on_air);
  }
  if (std::holds_alternative<control::LocalStop>(command)) {
    auto job = core->handle.spawn_blocking([core] { core->local_stop(); });
    joined(co_await job.async_join());
    co_return util::Result<void, api::CoreError>{};
  }
  if (std::holds_alternative<control::Logout>(command)) {
    auto out = logout(core);
    co_return co_await std::move(out);
  }
  auto change = set_channel(core, std::move(std::get<control::SetChannel>(command).slug));
  co_return co_await std::move(change);
}

asio::awaitable<void> Core::control_loop(std::shared_ptr<Core> core) {
  const std::filesystem::path dir = core->options.data_dir;
  for (;;) {
    if (core->shutting_down.load()) co_return;
    co_await runtime::sleep_for(kPass);
    auto take = core->handle.spawn_blocking([dir] { return control::take_requests(dir); });
    auto requests = joined(co_await take.async_join());
    for (auto& request : requests) {
      LOG.info("control request command={}", control::debug_form(request.command));
      auto run = run_command(core, std::move(request.command));
      auto outcome = co_await std::move(run);
      // A request cut off by the shutdown gets no answer, whatever it got to.
      if (core->shutting_down.load()) co_return;
      auto answer = core->handle.spawn_blocking(
          [dir, id = std::move(request.id), outcome = std::move(outcome)] { control::write_result(dir, id, outcome); });
      joined(co_await answer.async_join());
    }
  }
}

}  // namespace kestrun_broadcaster_core::core
