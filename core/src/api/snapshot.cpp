/*
 * Writes a log-in outcome as one tagged JSON object, with the held alternative deciding both the
 * tag and the keys after it; the calls run in output order.
 */
#include "api/snapshot.hpp"

namespace kestrun_broadcaster_core::json {

void Codec<api::LoginOutcome>::write(Writer& w, const api::LoginOutcome& outcome) {
  w.begin_object();
  w.key("kind");
  if (const auto* in = std::get_if<api::LoginOutcome::LoggedIn>(&outcome.value)) {
    w.string("loggedIn");
    w.key("radio");
    json::write(w, in->radio);
    w.key("deviceId");
    w.string(in->device_id);
  } else {
    // With two alternatives, a failed get_if leaves this one.
    const auto& choose = std::get<api::LoginOutcome::ChooseRadio>(outcome.value);
    w.string("chooseRadio");
    w.key("radios");
    json::write(w, choose.radios);
  }
  w.end_object();
}

}  // namespace kestrun_broadcaster_core::json
