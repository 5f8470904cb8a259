#pragma once
// Everything the core remembers across restarts, and the file "state.json" in
// the data directory that keeps it.
//
// The file is one pretty JSON object: the state's own keys, with the role
// state's keys flattened in between "config_notice" and "gain_db". It is only ever
// replaced whole (`util::atomic_write`, durable), never edited in place.
//
// Loading never fails; it falls back to the fresh state. A file that is not a
// valid state is moved to "state.json.corrupt". A file that cannot be read at
// all (an I/O error, a directory in its place) may still hold the user's login
// and profiles, so it is moved to "state.json.unreadable" instead of being
// overwritten by the first save; when even that move fails, the `StateFile`
// remembers it and refuses to save over the file until it can be moved.

#include "api/profile.hpp"
#include "api/radio.hpp"
#include "api/status.hpp"
#include "backend/records.hpp"
#include "json/codec.hpp"
#include "role/records.hpp"
#include "util/result.hpp"
#include "util/use_check.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kestrun_broadcaster_core::persist {

inline constexpr std::string_view kStateFileName = "state.json";
inline constexpr std::string_view kCorruptSuffix = ".corrupt";
inline constexpr std::string_view kUnreadableSuffix = ".unreadable";
// Far above any state this program writes: the caps on every list and text
// the state keeps hold it well below. A larger file is not read at all and is
// set aside as an unreadable one, and no larger state is ever written.
inline constexpr std::size_t kMaxStateFileBytes = 4 * 1024 * 1024;
// The saved note of what the limits took out of the configuration is made
// of a few short texts; a longer one read back is cut.
inline constexpr std::size_t kConfigNoticeChars = 1000;

// The stand-alone mode's own state.
struct StandaloneState {
  bool on_air = false;  // a core starting in stand-alone mode goes on air again

  bool operator==(const StandaloneState&) const = default;
};

inline constexpr auto json_record(const StandaloneState*) {
  using R = StandaloneState;
  return json::record<R>("StandaloneState", json::field("on_air", &R::on_air, json::kDefault));
}

// A value-initialised state is the fresh one: what a missing, unreadable or
// invalid file gives, and what each missing key takes. The file is loaded and
// replaced through `StateFile` (below), never directly: it remembers an
// unreadable file that must not be written over.
struct PersistedState {
  std::optional<std::string> backend_url;  // the backend the cached login belongs to
  std::optional<std::string> device_id;
  std::optional<api::RadioRef> radio;
  std::optional<backend::DeviceConfig> config;  // written without its source password
  // What the limits took out of `config` when it was fetched: the saved one is
  // already trimmed, and an unchanged one is not fetched again.
  std::optional<std::string> config_notice;
  role::RoleState role_state;                   // flattened into the top-level object
  float gain_db = 0.0f;
  std::optional<std::string> input_device;  // absent: the system default input
  std::optional<std::string> manual_title;
  std::optional<std::filesystem::path> nowplaying_file;
  api::LoudnessStatus loudness;
  std::optional<api::Mode> mode;  // absent until a mode is chosen
  std::vector<api::ServerProfile> profiles;
  StandaloneState standalone;
  std::optional<std::string> channel_pending;  // slug of an unconfirmed channel change

  // The file's pretty JSON text. The writer cannot fail with these fields; the
  // error side exists for the caller's single failure path.
  util::Result<std::string, std::error_code> to_bytes() const;

  // Reads a state from the file's text, by the file's rules alone (the
  // leveller settings are taken as they are; `StateFile::load` sanitises).
  // A number too large for its 32-bit float field leaves the field at its
  // default, and its key path ("desired.gain_db") is added to `defaulted`
  // when given: a save would write it as null, which no reading takes.
  static util::Result<PersistedState, json::Error> from_bytes(std::string_view text,
                                                              std::vector<std::string>* defaulted = nullptr);

  // Takes the user's stand-alone settings from `previous`: the mode, the whole
  // list of profiles and the stand-alone on-air flag. Nothing else changes.
  // Used whenever the core starts over from a fresh identity.
  void keep_local_settings(const PersistedState& previous);

  bool operator==(const PersistedState&) const = default;
};

// Why a save was refused (see `StateFile::write`).
enum class SaveRefused {
  UnreadableInPlace = 1,  // the unreadable file found at load is still in the way
  TooLarge = 2,           // over `kMaxStateFileBytes`: its reader would refuse it
};
const std::error_category& save_refused_category();
std::error_code make_error_code(SaveRefused e);

// "state.json" in one data directory, and what loading found there. The core
// keeps one for its life and saves through it under its persist lock. Not
// synchronised: overlapping calls abort where use checks are built.
class StateFile {
public:
  explicit StateFile(std::filesystem::path data_dir);

  const std::filesystem::path& path() const { return path_; }

  // Reads the file; never fails. A missing file gives the fresh state quietly.
  // An invalid one is logged, renamed with ".corrupt" (replacing an older
  // one) and gives the fresh state. An unreadable one is logged, moved aside
  // with ".unreadable" and gives the fresh state; if it cannot be moved, it
  // stays and `write` refuses to replace it. A loaded state has its leveller
  // target made finite and clamped to -24..-9 LUFS and its maximum gain set
  // to 12 dB. Any other 32-bit float field whose number is too large for it
  // keeps its default, with a warning naming the key. The configuration's
  // notice is cleaned and cut to `kConfigNoticeChars`, and dropped without a
  // configuration.
  PersistedState load();

  // Replaces the file with `bytes`, durably. Bytes over `kMaxStateFileBytes`,
  // which `load` would set aside, fail with `SaveRefused::TooLarge` and leave
  // the file as it is. While an unreadable file that could not be moved aside
  // is in place, first tries again to move it; if it is still in the way,
  // fails with `SaveRefused::UnreadableInPlace` and leaves it untouched.
  util::Result<void, std::error_code> write(std::string_view bytes);
  // `to_bytes` and `write`.
  util::Result<void, std::error_code> save(const PersistedState& state);

  // True while an unreadable file found by `load` is still kept in place.
  bool keeps_unreadable() const {
    const auto in_use = serial_.enter();
    return keep_unreadable_;
  }

private:
  bool move_unreadable_aside(bool at_load);

  std::filesystem::path path_;
  bool keep_unreadable_ = false;
  util::SerialUseCheck serial_{"StateFile"};
};

}  // namespace kestrun_broadcaster_core::persist

template <>
struct std::is_error_code_enum<kestrun_broadcaster_core::persist::SaveRefused> : std::true_type {};

namespace kestrun_broadcaster_core::json {

// The own keys in order with the role state's keys flattened among them. On
// reading, every key that is not an own key is buffered and given to the role
// state's reader, which ignores the ones it does not know.
template <>
struct Codec<persist::PersistedState> {
  static Status read(const Reader& r, const Value& v, persist::PersistedState& out);
  static void write(Writer& w, const persist::PersistedState& s);
};

}  // namespace kestrun_broadcaster_core::json
