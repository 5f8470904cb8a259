#pragma once
// One call of a command by the page: its name, its argument object and the
// reply. The window shell's reply object may be touched only on the main
// thread, so the reply is answered there whatever thread answers it: an
// answer from elsewhere is posted to the main thread, one given on the main
// thread is delivered at once.

#include "app/main_thread.hpp"

#include "json/value.hpp"

#include <functional>
#include <memory>
#include <string>

namespace kestrun_broadcaster_app::ipc {

// What the page receives: a JSON reply, or a rejection text (which the
// bridge hands the page as a JSON string).
struct Answer {
  bool ok = false;
  std::string text;
  bool operator==(const Answer&) const = default;
};

// Answered exactly once: the first answer goes to the sink, later ones are
// ignored. A reply dropped unanswered (its task cut off by a shutdown)
// rejects with {"code":"other","detail":"the command was cancelled"}.
class Reply {
public:
  // `sink` runs on the main thread, once.
  using Sink = std::function<void(Answer)>;

  Reply(std::shared_ptr<MainThread> main, Sink sink);
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept = default;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void resolve(std::string json);
  void reject(std::string text);

private:
  struct State;
  void answer(Answer a);
  std::shared_ptr<State> state_;
};

struct Invocation {
  std::string name;
  kestrun_broadcaster_core::json::Value args;  // an object; anything else has no keys
  Reply reply;
};

}  // namespace kestrun_broadcaster_app::ipc
