// The control loop: other local programs drive a running core by dropping
// request files into "control" (control/control.hpp). Each command runs the
// same operation as the window's command of the same meaning, with the same
// checks, log lines and errors.

#include "core/core.hpp"
#include "core/jobs.hpp"

#include "log/log.hpp"

#include <chrono>

namespace kestrun_broadcaster_core::core {

namespace {

const log::Target LOG{"kestrun_broadcaster_core::core"};

// A plain pace: the shutdown does not cut it short, the run time's end does.
constexpr std::chrono::seconds kPass{1};

api::CoreError stopped_before() { return api::CoreError::other("the program stopped before running this request"); }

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
  for (;;) {
    if (core->shutting_down.load()) co_return;
    co_await runtime::sleep_for(kPass);
    auto take = core->handle.spawn_blocking([core] { return core->take_control_requests(); });
    auto requests = joined(co_await take.async_join());
    for (auto& taken : requests) {
      // Once the shutdown has begun nothing more starts; it answers the rest.
      if (!core->begin_control_request(taken.second)) co_return;
      LOG.info("control request command={}", control::debug_form(taken.first.command));
      auto run = run_command(core, std::move(taken.first.command));
      auto outcome = co_await std::move(run);
      auto answer = core->handle.spawn_blocking(
          [core, sequence = taken.second, id = std::move(taken.first.id), outcome = std::move(outcome)] {
            core->answer_control_request(sequence, id, outcome);
          });
      joined(co_await answer.async_join());
      if (core->shutting_down.load()) co_return;
    }
  }
}

std::vector<std::pair<control::ControlRequest, std::uint64_t>> Core::take_control_requests() {
  std::vector<std::pair<control::ControlRequest, std::uint64_t>> out;
  // Files stay for the next start once the shutdown has begun.
  if (shutting_down.load()) return out;
  auto taken = control::take_requests(options.data_dir);
  bool closed = false;
  {
    // Recorded with the take, so that the shutdown, which answers what is
    // recorded, never misses a request whose file is already gone.
    auto st = state.lock();
    closed = st->control_closed;
    if (!closed) {
      for (auto& request : taken) {
        const std::uint64_t sequence = ++st->control_sequence;
        st->control_taken.push_back(ControlTaken{sequence, request.id, false});
        out.emplace_back(std::move(request), sequence);
      }
    }
  }
  if (closed) {
    // Taken while the shutdown was answering the others: none will run.
    for (const auto& request : taken) control::write_result(options.data_dir, request.id, util::err(stopped_before()));
  }
  return out;
}

bool Core::begin_control_request(std::uint64_t sequence) {
  auto st = state.lock();
  if (shutting_down.load()) return false;
  for (auto& t : st->control_taken) {
    if (t.sequence == sequence) t.started = true;
  }
  return true;
}

void Core::answer_control_request(std::uint64_t sequence, const std::string& id,
                                  const util::Result<void, api::CoreError>& outcome) {
  {
    auto st = state.lock();
    const auto before = st->control_taken.size();
    std::erase_if(st->control_taken, [&](const ControlTaken& t) { return t.sequence == sequence; });
    // The shutdown answered it already.
    if (st->control_taken.size() == before) return;
  }
  control::write_result(options.data_dir, id, outcome);
}

void Core::answer_unfinished_requests() {
  std::vector<ControlTaken> left;
  {
    auto st = state.lock();
    st->control_closed = true;
    left = std::exchange(st->control_taken, {});
  }
  for (const auto& t : left) {
    const api::CoreError error =
        t.started ? api::CoreError::other("the program stopped while running this request") : stopped_before();
    control::write_result(options.data_dir, t.id, util::err(error));
  }
  if (!left.empty()) LOG.info("control requests answered at shutdown count={}", left.size());
}

}  // namespace kestrun_broadcaster_core::core
