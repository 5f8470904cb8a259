#pragma once
// "cloud.json": whether this device is linked to a cloud account, to which,
// since when, and which dashboard commands it has already run. Read strictly:
// anything doubtful (a member twice, a wrong type, an unknown state, text
// after the object, no object at all) makes the whole file read as absent,
// and the link starts from the default record.

#include "json/codec.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun_broadcaster_cloud::state {

inline constexpr std::string_view kLinkFileName = "cloud.json";
// Far above any record the link keeps: what it holds of the cloud's replies
// is bounded where it enters. A larger file reads as absent, and none is
// ever written.
inline constexpr std::size_t kMaxLinkFileBytes = 4 * 1024 * 1024;

enum class Persisted : std::uint8_t { Unlinked, Linked, Revoked };

inline constexpr auto json_enum(const Persisted*) {
  namespace json = kestrun_broadcaster_core::json;
  return json::enumeration<Persisted>({{Persisted::Unlinked, "unlinked", "Unlinked"},
                                       {Persisted::Linked, "linked", "Linked"},
                                       {Persisted::Revoked, "revoked", "Revoked"}});
}

struct LinkFile {
  Persisted state = Persisted::Unlinked;
  std::optional<std::string> device_id;  // assigned by the cloud at linking
  std::optional<std::string> email;      // of the linked account
  std::optional<std::string> linked_at;  // RFC 3339, UTC
  std::vector<std::string> executed;     // ids of the dashboard commands already run

  bool operator==(const LinkFile&) const = default;
};

}  // namespace kestrun_broadcaster_cloud::state

namespace kestrun_broadcaster_core::json {

// Only the text form: the enumeration's object form is refused here.
template <>
struct Codec<kestrun_broadcaster_cloud::state::Persisted> {
  static Status read(const Reader& r, const Value& v, kestrun_broadcaster_cloud::state::Persisted& out);
  static void write(Writer& w, kestrun_broadcaster_cloud::state::Persisted p);
};

// An object only (no array form); missing "state" is "unlinked", missing
// "executed" is empty, missing optional texts are absent; every member is
// written, absent ones as null.
template <>
struct Codec<kestrun_broadcaster_cloud::state::LinkFile> {
  static Status read(const Reader& r, const Value& v, kestrun_broadcaster_cloud::state::LinkFile& out);
  static void write(Writer& w, const kestrun_broadcaster_cloud::state::LinkFile& f);
};

}  // namespace kestrun_broadcaster_core::json
