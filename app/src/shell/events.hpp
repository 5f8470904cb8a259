#pragma once
// Events to the page: a checked name and its payload's JSON text, sent
// through the application handle from any thread.

#include "app/handle.hpp"

#include "util/result.hpp"

#include <string>
#include <string_view>

namespace kestrun_broadcaster_app::shell {

// Sends an event to the page: a name of letters, digits, "-", "/", ":" and
// "_" only (anything else fails unsent) and its payload's JSON text.
kestrun_broadcaster_core::util::Result<void, std::string> emit_event(AppHandle& app, std::string_view name,
                                                                     std::string payload_json);
bool valid_event_name(std::string_view name);

}  // namespace kestrun_broadcaster_app::shell
