#pragma once
// A raw message from the page, as the window's bridge receives it: the text
// of a JSON object with the command's name under "cmd" and its arguments
// under "args". Reading it is kept apart from the window so that every way a
// page can send something unreadable is answered with its reason.

#include "json/value.hpp"
#include "util/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kestrun_broadcaster_app::ipc {

struct Message {
  std::string name;
  std::optional<kestrun_broadcaster_core::json::Value> args;  // absent: no "args" key
};

// The message, or why it cannot be read: "the command is not valid JSON:
// {}", "the command is too deeply nested (over {} levels)", "the command is
// not a JSON object", "the command repeats the key {}" (a repeated key at any
// depth, so that no second "cmd" can replace the first), "a command needs a
// name". Texts taken from the message are cut and cleaned to one line.
kestrun_broadcaster_core::util::Result<Message, std::string> read_message(std::string_view raw);

}  // namespace kestrun_broadcaster_app::ipc
