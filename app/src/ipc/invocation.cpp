// The reply of one command. The window's reply object may be touched on the
// main thread only, so an answer from elsewhere is posted there; an unanswered
// reply answers itself when dropped, so the page's promise never hangs.

#include "ipc/invocation.hpp"

#include "app/errors.hpp"

#include <atomic>
#include <utility>

namespace kestrun_broadcaster_app::ipc {

struct Reply::State {
  std::shared_ptr<MainThread> main;
  Sink sink;
  std::atomic<bool> answered{false};
};

Reply::Reply(std::shared_ptr<MainThread> main, Sink sink) : state_(std::make_shared<State>()) {
  state_->main = std::move(main);
  state_->sink = std::move(sink);
}

Reply::~Reply() {
  if (state_ && !state_->answered.load()) answer(Answer{false, shell_error_json("other", "the command was cancelled")});
}

void Reply::resolve(std::string json) { answer(Answer{true, std::move(json)}); }
void Reply::reject(std::string text) { answer(Answer{false, std::move(text)}); }

void Reply::answer(Answer a) {
  if (!state_ || state_->answered.exchange(true)) return;
  if (state_->main->is_current()) {
    state_->sink(std::move(a));
    return;
  }
  state_->main->post([state = state_, a = std::move(a)]() mutable { state->sink(std::move(a)); });
}

}  // namespace kestrun_broadcaster_app::ipc
