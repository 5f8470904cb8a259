#include "util/text.hpp"
#include "api/error.hpp"

#include <array>
#include <cstdio>

namespace kestrun_broadcaster_core::api {

namespace {

struct KindInfo {
  std::string_view code;
  std::string_view name;
  std::string_view display;  // for a text variant: the part before the text
};

constexpr std::array<KindInfo, CoreError::kKindCount> kKinds{{
    {"not_logged_in", "NotLoggedIn", "not logged in"},
    {"invalid_credentials", "InvalidCredentials", "invalid username or password"},
    {"not_radio_admin", "NotRadioAdmin", "this user does not administer that radio"},
    {"radio_required", "RadioRequired", "a radio must be chosen"},
    {"transition_in_progress", "TransitionInProgress", "a transition is already in progress"},
    {"broadcaster_not_enabled", "BroadcasterNotEnabled", "the broadcaster is not enabled for this radio yet"},
    {"source_password_unavailable", "SourcePasswordUnavailable",
     "this radio's source password must be renewed by Kestrun first"},
    {"device_revoked", "DeviceRevoked", "this device was revoked"},
    {"update_required", "UpdateRequired", "a newer version of the app is required to go on air"},
    {"no_config", "NoConfig", "Kestrun has not sent the streaming configuration yet"},
    {"no_streams", "NoStreams", "this radio has no stream set up for the Broadcaster"},
    {"already_on_air", "AlreadyOnAir", "this device is already on air"},
    {"on_air", "OnAir", "this device is on air or in a handover"},
    {"maintenance", "Maintenance", "an update is being installed"},
    {"no_profiles", "NoProfiles", "no server is set up to stream to"},
    {"channel_not_found", "ChannelNotFound", "this radio has no such channel"},
    {"channel_change_on_air", "ChannelChangeOnAir", "the channel can only be changed while this device is on standby"},
    {"invalid_input", "InvalidInput", "invalid input: "},
    {"backend_unreachable", "BackendUnreachable", "backend unreachable: "},
    {"backend", "Backend", "backend error: "},
    {"audio", "Audio", "audio error: "},
    {"storage", "Storage", "storage error: "},
    {"other", "Other", ""},
}};

const KindInfo& info(CoreError::Kind k) { return kKinds[static_cast<std::size_t>(k)]; }

CoreError from_status(backend::ApiError::Status s, std::string own_display) {
  // Body codes are compared byte for byte; a code under a status its row does
  // not name falls through to the generic backend error.
  const std::string_view code = s.code ? std::string_view(*s.code) : std::string_view();
  const bool has_code = s.code.has_value();
  auto is = [&](std::string_view c) { return has_code && code == c; };

  switch (s.status) {
    case 400:
      if (is("radio_required")) return CoreError::radio_required();
      break;
    case 401:
      return is("invalid_credentials") ? CoreError::invalid_credentials() : CoreError::device_revoked();
    case 403:
      if (is("not_radio_admin")) return CoreError::not_radio_admin();
      if (is("broadcaster_not_enabled")) return CoreError::broadcaster_not_enabled();
      break;
    case 409:
      if (is("transition_in_progress")) return CoreError::transition_in_progress();
      if (is("source_password_missing") || is("source_password_shared"))
        return CoreError::source_password_unavailable();
      if (is("channel_change_on_air")) return CoreError::channel_change_on_air();
      if (is("channel_not_found")) return CoreError::channel_not_found();
      break;
    case 404:
      if (is("channel_not_found")) return CoreError::channel_not_found();
      break;
    case 429:
      return CoreError::backend("too many attempts, try again in a minute");
    default:
      break;
  }
  // An empty detail is still the backend's own word and wins over our text.
  if (s.detail) return CoreError::backend(std::move(*s.detail));
  return CoreError::backend(std::move(own_display));
}

}  // namespace

CoreError CoreError::make(Kind kind, std::string text) {
  if (carries_text(kind)) return CoreError(kind, std::move(text));
  return CoreError(kind);
}

CoreError CoreError::from(backend::ApiError error) {
  if (auto* n = std::get_if<backend::ApiError::Net>(&error.kind)) return backend_unreachable(std::move(n->text));
  if (auto* b = std::get_if<backend::ApiError::BadReply>(&error.kind))
    return backend("unexpected reply: " + b->text);
  std::string own = error.display();
  return from_status(std::move(std::get<backend::ApiError::Status>(error.kind)), std::move(own));
}

std::string_view CoreError::code_of(Kind k) { return info(k).code; }

std::string_view CoreError::variant_name_of(Kind k) { return info(k).name; }

std::optional<CoreError::Kind> CoreError::kind_from_code(std::string_view code) {
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (kKinds[i].code == code) return static_cast<Kind>(i);
  }
  return std::nullopt;
}

std::string CoreError::display() const {
  std::string out(info(kind_).display);
  if (detail_) out += *detail_;
  return out;
}

std::string CoreError::debug() const {
  std::string out(info(kind_).name);
  if (detail_) {
    out.push_back('(');
    util::append_debug_quoted(out, *detail_);
    out.push_back(')');
  }
  return out;
}

std::string CoreError::to_json() const { return json::to_text(*this); }

CoreError::Kind error_kind_of(Blocker blocker) {
  // Same codes, different order: go through the code so the two tables cannot
  // drift apart silently.
  const auto kind = CoreError::kind_from_code(json::enum_text(blocker));
  return kind ? *kind : CoreError::Kind::Other;
}

}  // namespace kestrun_broadcaster_core::api
