// Events to the page go through one check of their name, the same the window
// applies, so a bad name fails where it is sent rather than in the page.

#include "shell/events.hpp"

#include <utility>

namespace kestrun_broadcaster_app::shell {

namespace kb = kestrun_broadcaster_core;

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

kb::util::Result<void, std::string> emit_event(AppHandle& app, std::string_view name, std::string payload_json) {
  if (!valid_event_name(name)) {
    return kb::util::err(std::string("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
  }
  return app.emit(name, std::move(payload_json));
}

}  // namespace kestrun_broadcaster_app::shell
