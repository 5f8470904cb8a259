// Reading the page's raw message apart from the window: every way a message
// can be unreadable gets its reason in words, and what of the message comes
// back in the answer is cut and quoted first.

#include "ipc/message.hpp"

#include "util/text.hpp"

namespace kestrun_broadcaster_app::ipc {
namespace {

namespace kb = kestrun_broadcaster_core;

// What of the message goes back into an answer (and from there into the
// page and perhaps a log line): one short line.
constexpr std::size_t kQuotedChars = 80;

std::string quoted_for_answer(std::string_view text) {
  std::string out;
  kb::util::append_debug_quoted(out, kb::util::cut_for_log(kb::util::to_utf8_lossy(text), kQuotedChars));
  return out;
}

}  // namespace

kb::util::Result<Message, std::string> read_message(std::string_view raw) {
  auto parsed = kb::json::parse(raw);
  if (!parsed) {
    const auto& error = parsed.error();
    if (error.message == "recursion limit exceeded") {
      return kb::util::err("the command is too deeply nested (over " + std::to_string(kb::json::kMaxDepth) +
                           " levels)");
    }
    return kb::util::err("the command is not valid JSON: " + kb::util::sanitize_line(error.to_string(), 120));
  }
  const kb::json::Value& root = parsed.value().root();
  if (!root.is_object()) return kb::util::err(std::string("the command is not a JSON object"));
  if (auto twice = kb::json::first_repeated_key(root)) {
    return kb::util::err("the command repeats the key " + quoted_for_answer(*twice));
  }
  const kb::json::Value* name = root.find("cmd");
  if (!name || !name->is_string()) return kb::util::err(std::string("a command needs a name"));
  Message out{name->as_string(), std::nullopt};
  if (const kb::json::Value* args = root.find("args")) out.args = *args;
  return out;
}

}  // namespace kestrun_broadcaster_app::ipc
