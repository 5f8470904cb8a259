/*
 * Keeps the texts of every error kind in one table and looks up code, name and sentence there by
 * the kind's number. The carried text is added from the error itself, so `display` and `debug`
 * only ask whether a detail is present. Codes also link the two enumerations: a `Blocker` is
 * turned into its code, and the row with that code gives the error kind.
 */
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

// Rows must stand in the order of `CoreError::Kind`, since the position is the only link between
// them. The array size rejects a surplus row, but a missing one compiles and leaves empty texts at
// the end.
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

}  // namespace

// The text is dropped here for kinds without one, so a detail is never attached to, say,
// `NoConfig`.
CoreError CoreError::make(Kind kind, std::string text) {
  if (carries_text(kind)) return CoreError(kind, std::move(text));
  return CoreError(kind);
}

std::string_view CoreError::code_of(Kind k) { return info(k).code; }

std::string_view CoreError::variant_name_of(Kind k) { return info(k).name; }

// The row's index is the kind's number: "on_air" is found at index 12, which is `Kind::OnAir`. The
// comparison is exact, letter case included.
std::optional<CoreError::Kind> CoreError::kind_from_code(std::string_view code) {
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (kKinds[i].code == code) return static_cast<Kind>(i);
  }
  return std::nullopt;
}

// Prefixes in the table end with ": " so that the text can follow directly; `Other` has an empty
// prefix.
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
  // `Blocker::UpdateRequired` is number 1 there and 8 here, so a plain cast would give the wrong
  // kind. A code missing from the table becomes `Other`.
  return kind ? *kind : CoreError::Kind::Other;
}

}  // namespace kestrun_broadcaster_core::api
