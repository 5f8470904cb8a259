#pragma once
// The page's way into the application: a script added to the top frame at
// document start defines the IPC object; commands travel through the script
// message handler "ipc" and are answered with a reply; events arrive as a
// call of the object's delivery function with the name and the payload's
// JSON text as arguments.

#include <string>
#include <string_view>

namespace kestrun_broadcaster_app::window {

// The names the page's build shares with this one (ui/src/shell/contract.json).
inline constexpr std::string_view kAppScheme = KB_SHELL_SCHEME;
inline constexpr std::string_view kAppOrigin = KB_SHELL_SCHEME "://" KB_SHELL_HOST;
inline constexpr std::string_view kIpcObject = KB_SHELL_IPC_OBJECT;
inline constexpr std::string_view kMessageHandler = "ipc";

// The user script, for the object named `ipc_object`.
std::string bridge_script(std::string_view ipc_object);
// The body of the function that delivers an event; it receives `event` and
// `payload` (JSON text) as arguments.
std::string deliver_function(std::string_view ipc_object);

// Only our own pages get commands and may be navigated to (about:blank aside,
// which holds nothing).
bool is_app_uri(std::string_view uri);
bool navigation_allowed(std::string_view uri);

}  // namespace kestrun_broadcaster_app::window
