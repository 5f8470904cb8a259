#pragma once
// The one handler the window shell calls for every command the page invokes,
// on the main thread.

#include "app/handle.hpp"
#include "ipc/invocation.hpp"

#include <string>
#include <string_view>

namespace kestrun_broadcaster_app::ipc {

// True when the name is a command: the reply is then answered, inside this
// call for a command that runs on the main thread, later from its task
// otherwise. False when no command has this name (compared byte for byte):
// the invocation is left as it was, and the bridge rejects it with
// `command_not_found`.
bool command_dispatcher(AppHandle& app, Invocation& invocation);

// "Command {} not found", the window shell's text for an unknown name.
std::string command_not_found(std::string_view name);

}  // namespace kestrun_broadcaster_app::ipc
