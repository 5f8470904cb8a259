#pragma once
// What the window and the commands see of the cloud link: its status and the
// error of a link request. Both are written as compact JSON (replies, the
// event "cloud"); the error also as a short text for log lines. Written, never
// read.

#include "json/codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestrun_broadcaster_cloud {

enum class LinkState : std::uint8_t { Unlinked, Linking, Linked, Revoked };

inline constexpr auto json_enum(const LinkState*) {
  namespace json = kestrun_broadcaster_core::json;
  return json::enumeration<LinkState>({{LinkState::Unlinked, "unlinked", "Unlinked"},
                                       {LinkState::Linking, "linking", "Linking"},
                                       {LinkState::Linked, "linked", "Linked"},
                                       {LinkState::Revoked, "revoked", "Revoked"}});
}

class CloudError {
public:
  // Declaration order is part of the contract; exactly three carry a text.
  enum class Kind : std::uint8_t {
    NotStandalone,
    AlreadyLinked,
    LinkExpired,
    LinkDenied,
    CloudUnavailable,
    RateLimited,
    UnlinkOffline,
    BackendUnreachable,
    Backend,
    Storage,
    Stopped,
  };
  static constexpr std::size_t kKindCount = static_cast<std::size_t>(Kind::Stopped) + 1;

  static CloudError not_standalone() { return CloudError(Kind::NotStandalone); }
  static CloudError already_linked() { return CloudError(Kind::AlreadyLinked); }
  static CloudError link_expired() { return CloudError(Kind::LinkExpired); }
  static CloudError link_denied() { return CloudError(Kind::LinkDenied); }
  static CloudError cloud_unavailable() { return CloudError(Kind::CloudUnavailable); }
  static CloudError rate_limited() { return CloudError(Kind::RateLimited); }
  static CloudError unlink_offline() { return CloudError(Kind::UnlinkOffline); }
  static CloudError backend_unreachable(std::string detail) {
    return CloudError(Kind::BackendUnreachable, std::move(detail));
  }
  static CloudError backend(std::string detail) { return CloudError(Kind::Backend, std::move(detail)); }
  static CloudError storage(std::string detail) { return CloudError(Kind::Storage, std::move(detail)); }
  static CloudError stopped() { return CloudError(Kind::Stopped); }

  static constexpr bool carries_text(Kind k) {
    return k == Kind::BackendUnreachable || k == Kind::Backend || k == Kind::Storage;
  }
  static std::string_view code_of(Kind k);  // "not_standalone"

  Kind kind() const { return kind_; }
  std::string_view code() const { return code_of(kind_); }
  // The text of the three text variants; none for the others.
  const std::optional<std::string>& detail() const { return detail_; }

  // For log lines: the code, and for a text variant ": " and the text.
  std::string display() const;
  // The compact JSON object: "code", then "detail" for the text variants only.
  std::string to_json() const;

  // Same variant and, for the text variants, the same text byte for byte.
  bool operator==(const CloudError&) const = default;

private:
  explicit CloudError(Kind kind, std::optional<std::string> detail = std::nullopt)
      : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::optional<std::string> detail_;
};

// The link's observable state. Every key is always written, an absent value
// as null. The default is the status before the link's first publication.
struct CloudStatus {
  LinkState state = LinkState::Unlinked;
  std::optional<std::string> user_code;                  // only while linking
  std::optional<std::string> verification_url;           // only while linking
  std::optional<std::string> verification_url_complete;  // only while linking
  std::optional<std::string> expires_at;                 // UTC, whole seconds, "Z"; only while linking
  std::optional<std::string> email;                      // only when linked or revoked
  std::optional<std::string> last_ok;                    // the last good reply of the cloud API
  std::optional<CloudError> last_error;                  // until a later step clears it
  std::optional<std::string> mode;                       // the core's mode as last read: "standalone", "kestrun"

  // The compact JSON object.
  std::string to_json() const;

  // The link publishes only when this says the status changed.
  bool operator==(const CloudStatus&) const = default;
};

inline constexpr auto json_record(const CloudStatus*) {
  namespace json = kestrun_broadcaster_core::json;
  using R = CloudStatus;
  return json::record<R>(
      "CloudStatus", json::field("state", &R::state), json::field("userCode", &R::user_code),
      json::field("verificationUrl", &R::verification_url),
      json::field("verificationUrlComplete", &R::verification_url_complete),
      json::field("expiresAt", &R::expires_at), json::field("email", &R::email), json::field("lastOk", &R::last_ok),
      json::field("lastError", &R::last_error), json::field("mode", &R::mode));
}

}  // namespace kestrun_broadcaster_cloud

namespace kestrun_broadcaster_core::json {

// Written only: {"code":"..."} or {"code":"...","detail":"..."}.
template <>
struct Codec<kestrun_broadcaster_cloud::CloudError> {
  static void write(Writer& w, const kestrun_broadcaster_cloud::CloudError& e) {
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
