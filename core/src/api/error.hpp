#pragma once
// `CoreError`, the one error of every core operation, and `Blocker`, the reason
// that keeps the station from going on air (or from sending while on air).
//
// A `CoreError` crosses every boundary in three forms: as this value, as the
// compact JSON object {"code":...,"detail":...} ("detail" only for the six
// variants that carry a text, left out rather than null for the others), and
// as an English sentence (`display()`) for logs and as the fallback when the
// JSON cannot be written.

#include "json/codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestrun_broadcaster_core::api {

class CoreError {
public:
  // Declaration order is part of the contract; the last six carry a text.
  enum class Kind : std::uint8_t {
    NotLoggedIn,
    InvalidCredentials,
    NotRadioAdmin,
    RadioRequired,
    TransitionInProgress,
    BroadcasterNotEnabled,
    SourcePasswordUnavailable,
    DeviceRevoked,
    UpdateRequired,
    NoConfig,
    NoStreams,
    AlreadyOnAir,
    OnAir,
    Maintenance,
    NoProfiles,
    ChannelNotFound,
    ChannelChangeOnAir,
    InvalidInput,
    BackendUnreachable,
    Backend,
    Audio,
    Storage,
    Other,
  };
  static constexpr std::size_t kKindCount = static_cast<std::size_t>(Kind::Other) + 1;

  static CoreError not_logged_in() { return CoreError(Kind::NotLoggedIn); }
  static CoreError invalid_credentials() { return CoreError(Kind::InvalidCredentials); }
  static CoreError not_radio_admin() { return CoreError(Kind::NotRadioAdmin); }
  static CoreError radio_required() { return CoreError(Kind::RadioRequired); }
  static CoreError transition_in_progress() { return CoreError(Kind::TransitionInProgress); }
  static CoreError broadcaster_not_enabled() { return CoreError(Kind::BroadcasterNotEnabled); }
  static CoreError source_password_unavailable() { return CoreError(Kind::SourcePasswordUnavailable); }
  static CoreError device_revoked() { return CoreError(Kind::DeviceRevoked); }
  static CoreError update_required() { return CoreError(Kind::UpdateRequired); }
  static CoreError no_config() { return CoreError(Kind::NoConfig); }
  static CoreError no_streams() { return CoreError(Kind::NoStreams); }
  static CoreError already_on_air() { return CoreError(Kind::AlreadyOnAir); }
  static CoreError on_air() { return CoreError(Kind::OnAir); }
  static CoreError maintenance() { return CoreError(Kind::Maintenance); }
  static CoreError no_profiles() { return CoreError(Kind::NoProfiles); }
  static CoreError channel_not_found() { return CoreError(Kind::ChannelNotFound); }
  static CoreError channel_change_on_air() { return CoreError(Kind::ChannelChangeOnAir); }
  static CoreError invalid_input(std::string text) { return CoreError(Kind::InvalidInput, std::move(text)); }
  static CoreError backend_unreachable(std::string text) {
    return CoreError(Kind::BackendUnreachable, std::move(text));
  }
  static CoreError backend(std::string text) { return CoreError(Kind::Backend, std::move(text)); }
  static CoreError audio(std::string text) { return CoreError(Kind::Audio, std::move(text)); }
  static CoreError storage(std::string text) { return CoreError(Kind::Storage, std::move(text)); }
  static CoreError other(std::string text) { return CoreError(Kind::Other, std::move(text)); }

  // Any variant by its kind; `text` is kept by the six text variants and
  // dropped by the others.
  static CoreError make(Kind kind, std::string text = {});

  // How another module's error is reported: consumes it and never fails. The
  // module whose calls fail with that error defines `to_core_error` for it in
  // the type's namespace (the HTTP clients' `ApiError`, read as the radio
  // backend means it: backend/api_error.hpp), so this record, which every
  // layer includes, includes none of them.
  template <class E>
    requires requires(E e) { to_core_error(std::move(e)); }
  static CoreError from(E error) {
    return to_core_error(std::move(error));
  }

  static constexpr bool carries_text(Kind k) { return k >= Kind::InvalidInput; }
  static std::string_view code_of(Kind k);          // "not_logged_in"
  static std::string_view variant_name_of(Kind k);  // "NotLoggedIn"
  // The variant whose code this is, if any.
  static std::optional<Kind> kind_from_code(std::string_view code);

  Kind kind() const { return kind_; }
  // The carried text: present exactly for the six text variants.
  const std::optional<std::string>& detail() const { return detail_; }
  std::string_view code() const { return code_of(kind_); }
  std::string_view variant_name() const { return variant_name_of(kind_); }

  // The English sentence ("storage error: disk full"; `Other` is its text alone).
  std::string display() const;
  // The log form: the variant's name, with the text quoted and escaped in
  // parentheses for a text variant (`Storage("disk full")`).
  std::string debug() const;
  // The compact JSON object.
  std::string to_json() const;

  bool operator==(const CoreError&) const = default;

private:
  explicit CoreError(Kind kind, std::optional<std::string> detail = std::nullopt)
      : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::optional<std::string> detail_;
};

// ---- Blocker ----------------------------------------------------------------------

// Every blocker's code is also a `CoreError` code; the two orders differ.
enum class Blocker : std::uint8_t {
  NotLoggedIn,
  UpdateRequired,
  BackendUnreachable,
  TransitionInProgress,
  DeviceRevoked,
  BroadcasterNotEnabled,
  SourcePasswordUnavailable,
  NoConfig,
  NoStreams,
  AlreadyOnAir,
  Maintenance,
  NoProfiles,
};

inline constexpr auto json_enum(const Blocker*) {
  return json::enumeration<Blocker>({
      {Blocker::NotLoggedIn, "not_logged_in", "NotLoggedIn"},
      {Blocker::UpdateRequired, "update_required", "UpdateRequired"},
      {Blocker::BackendUnreachable, "backend_unreachable", "BackendUnreachable"},
      {Blocker::TransitionInProgress, "transition_in_progress", "TransitionInProgress"},
      {Blocker::DeviceRevoked, "device_revoked", "DeviceRevoked"},
      {Blocker::BroadcasterNotEnabled, "broadcaster_not_enabled", "BroadcasterNotEnabled"},
      {Blocker::SourcePasswordUnavailable, "source_password_unavailable", "SourcePasswordUnavailable"},
      {Blocker::NoConfig, "no_config", "NoConfig"},
      {Blocker::NoStreams, "no_streams", "NoStreams"},
      {Blocker::AlreadyOnAir, "already_on_air", "AlreadyOnAir"},
      {Blocker::Maintenance, "maintenance", "Maintenance"},
      {Blocker::NoProfiles, "no_profiles", "NoProfiles"},
  });
}

// The error variant that carries the blocker's code.
CoreError::Kind error_kind_of(Blocker blocker);

}  // namespace kestrun_broadcaster_core::api

namespace kestrun_broadcaster_core::json {

// Written only: {"code":"..."} or {"code":"...","detail":"..."}.
template <>
struct Codec<api::CoreError> {
  static void write(Writer& w, const api::CoreError& e) {
    w.begin_object();
    w.key("code");
    w.string(e.code());
    if (e.detail()) {
      w.key("detail");
      w.string(*e.detail());
    }
    w.end_object();
  }
};

}  // namespace kestrun_broadcaster_core::json
