/*
 * Loads and saves the persisted state as one JSON file. Loading falls back to a fresh state on any
 * read or parse failure and corrects the values it does accept; saving turns the state into text,
 * checks its size and hands it to an atomic write. The flag keep_unreadable_ links the two: when
 * loading cannot move an unreadable file away, each later write tries again and refuses to replace
 * the file until that works. The codec at the end maps the state to its JSON keys, with the role
 * state's keys in the same object.
 */
#include "persist/state.hpp"

#include "log/log.hpp"
#include "util/atomic_write.hpp"
#include "util/file_reader.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <tuple>
#include <utility>

namespace kestrun_broadcaster_core {
namespace persist {
namespace {

const log::Target LOG{"kestrun_broadcaster_core::persist"};

// The leveller's target range. The maximum gain is fixed system-wide: the
// stored value is written but never believed.
constexpr float kDefaultTargetLufs = -16.0f;
constexpr float kMinTargetLufs = -24.0f;
constexpr float kMaxTargetLufs = -9.0f;
constexpr float kFixedMaxGainDb = 12.0f;

// The finite check must come first: NaN passes through std::max and std::min unchanged, because
// its comparisons are false. A target of -30 becomes -24 and -5 becomes -9, while an infinite one
// becomes -16 and not the nearer limit.
void sanitise_leveller(api::LoudnessStatus& l) {
  float target = l.target_lufs;
  if (!std::isfinite(target)) target = kDefaultTargetLufs;
  target = std::max(target, kMinTargetLufs);
  target = std::min(target, kMaxTargetLufs);
  l.target_lufs = target;
  l.max_gain_db = kFixedMaxGainDb;
}

// Only a regular file is read: a FIFO or a device put in its place would
// block the start for good, so it counts as unreadable and is set aside, as
// does one over the size limit. Links are followed: the data directory may
// keep the file elsewhere.
util::Result<std::string, std::error_code> read_whole(const std::filesystem::path& path) {
  util::FileReadRules rules;
  rules.max_bytes = kMaxStateFileBytes;
  auto content = util::read_file(path, rules);
  if (!content) return util::err(content.error().code());
  return std::move(content->bytes);
}

std::filesystem::path with_suffix(const std::filesystem::path& p, std::string_view suffix) {
  std::filesystem::path out = p;
  // Appends to the file name itself, with no separator added: a.json with .b gives a.json.b in the
  // same directory, so a rename to it stays within that directory.
  out += std::string(suffix);
  return out;
}

class SaveRefusedCategory final : public std::error_category {
public:
  const char* name() const noexcept override { return "persist"; }
  std::string message(int e) const override {
    switch (static_cast<SaveRefused>(e)) {
      case SaveRefused::UnreadableInPlace:
        return "the unreadable state file is still in place and is not replaced";
      case SaveRefused::TooLarge:
        return "the state is larger than its reader takes (" + std::to_string(kMaxStateFileBytes >> 20) +
               " MiB); the file on disk is kept";
    }
    return "unknown persist error";
  }
};

}  // namespace

const std::error_category& save_refused_category() {
  // A single instance, because error categories compare by address: codes made from two copies
  // would not be equal.
  static const SaveRefusedCategory category;
  return category;
}

std::error_code make_error_code(SaveRefused e) { return {static_cast<int>(e), save_refused_category()}; }

// ---- PersistedState ---------------------------------------------------------------

util::Result<std::string, std::error_code> PersistedState::to_bytes() const {
  return json::to_pretty(*this);
}

util::Result<PersistedState, json::Error> PersistedState::from_bytes(std::string_view text,
                                                                   std::vector<std::string>* defaulted) {
  auto doc = json::parse(text);
  if (!doc) return util::err(std::move(doc).error());
  // The reader notes byte offsets of numbers too large for a 32-bit float and leaves those fields
  // as they were. The offsets mean something only against this document, so they are turned into
  // key paths before it goes away. Callers that pass null for defaulted still get the state,
  // without the list.
  std::vector<std::uint32_t> overflowed;
  const json::Reader r = json::Reader(*doc).keeping_fields_on_f32_overflow(&overflowed);
  PersistedState state;
  if (auto s = json::read(r, doc->root(), state); !s) return util::err(std::move(s).error());
  if (defaulted) {
    for (std::uint32_t at : overflowed) defaulted->push_back(json::key_path(doc->root(), at));
  }
  return state;
}

// Copies these three from the earlier state over this one; all other fields keep the values they
// have here.
void PersistedState::keep_local_settings(const PersistedState& previous) {
  mode = previous.mode;
  profiles = previous.profiles;
  standalone = previous.standalone;
}

// ---- StateFile --------------------------------------------------------------------

StateFile::StateFile(std::filesystem::path data_dir) : path_(std::move(data_dir) / kStateFileName) {}

// Reports no error to the caller: a failure ends in a default state, with a log line unless the
// file is simply missing, as on a first start.
PersistedState StateFile::load() {
  const auto in_use = serial_.enter();
  // Each load judges the file anew, so a refusal left by an earlier load must not block later
  // writes.
  keep_unreadable_ = false;
  auto bytes = read_whole(path_);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return {};
    LOG.error("cannot read state file: {} path={}", bytes.error().message(), path_.string());
    move_unreadable_aside(true);
    return {};
  }
  std::vector<std::string> defaulted;
  auto parsed = PersistedState::from_bytes(*bytes, &defaulted);
  // Here the bytes were read but do not form a valid state. Unlike the unreadable case above,
  // keep_unreadable_ stays false, so a failed rename does not hold up later saves.
  if (!parsed) {
    // The reader's message quotes the file's own text.
    LOG.error("state file unreadable, starting fresh: {} path={}", util::cut_for_log(parsed.error().to_string()),
              path_.string());
    // A failed rename changes nothing worth telling: the fresh state is used
    // either way and the next save replaces the file.
    std::error_code ignored;
    std::filesystem::rename(path_, with_suffix(path_, kCorruptSuffix), ignored);
    return {};
  }
  PersistedState state = std::move(parsed).value();
  // The prefixes end in a dot or bracket so that just the loudness object's own content is
  // skipped; a key such as loudness_x would still be reported.
  for (const std::string& key : defaulted) {
    // The leveller's own rule below already covers its settings.
    if (key.rfind("loudness.", 0) == 0 || key.rfind("loudness[", 0) == 0) continue;
    LOG.warn("state value too large for its field, default used key={}", key);
  }
  sanitise_leveller(state.loudness);
  // A notice survives only beside a config and with some text left after cleaning. Otherwise it is
  // dropped, so an empty notice is never passed on.
  if (state.config_notice) {
    std::string notice = util::sanitize_line(*state.config_notice, kConfigNoticeChars);
    if (notice.empty() || !state.config) {
      state.config_notice.reset();
    } else {
      state.config_notice = std::move(notice);
    }
  }
  // A result equal to the default SavedTrim means nothing was dropped, and nothing is logged.
  if (const auto trimmed = role::trim_saved(state.role_state); trimmed != role::SavedTrim{}) {
    LOG.warn("the saved role state held more than a heartbeat reply may leave: dropped executed_commands={} "
             "transition={}",
             trimmed.executed_dropped, trimmed.transition_dropped);
  }
  return state;
}

// Returns true when the path is free for a new file, either because the rename worked or because
// the file is already gone. Any other error sets keep_unreadable_ and returns false, and the next
// write tries again. A file left at the aside name by an earlier run is replaced by the rename.
// The caller must already have entered serial_.
bool StateFile::move_unreadable_aside(bool at_load) {
  const auto aside = with_suffix(path_, kUnreadableSuffix);
  std::error_code ec;
  std::filesystem::rename(path_, aside, ec);
  if (!ec) {
    keep_unreadable_ = false;
    LOG.error("unreadable state file set aside path={} moved_to={}", path_.string(), aside.string());
    return true;
  }
  if (ec == std::errc::no_such_file_or_directory) {
    // Someone removed it meanwhile: nothing is left to protect.
    keep_unreadable_ = false;
    return true;
  }
  keep_unreadable_ = true;
  // Only loading tells: saves that keep failing are reported by their caller.
  if (at_load) {
    LOG.error("cannot set the unreadable state file aside, it will not be replaced: {} path={} moved_to={}",
              ec.message(), path_.string(), aside.string());
  }
  return false;
}

util::Result<void, std::error_code> StateFile::write(std::string_view bytes) {
  const auto in_use = serial_.enter();
  // Checked before anything on disk is touched, so an oversized state leaves the present file as
  // it is. The limit is the one read_whole sets, so a save cannot produce a file that the next
  // load would turn away for its size.
  if (bytes.size() > kMaxStateFileBytes) return util::err(make_error_code(SaveRefused::TooLarge));
  if (keep_unreadable_ && !move_unreadable_aside(false)) {
    return util::err(make_error_code(SaveRefused::UnreadableInPlace));
  }
  return util::atomic_write(path_, bytes, true);
}

util::Result<void, std::error_code> StateFile::save(const PersistedState& state) {
  // Entered before the state is turned into bytes and held through write, which enters serial_
  // again: it has to allow that nested entry.
  const auto in_use = serial_.enter();
  auto bytes = state.to_bytes();
  if (!bytes) return util::err(bytes.error());
  return write(*bytes);
}

}  // namespace persist

// ---- the file's JSON form -----------------------------------------------------------

namespace json {
namespace {

using persist::PersistedState;

// The own keys in file order. The role state's keys follow "config_notice".
constexpr auto kOwnFields = [] {
  using S = PersistedState;
  // Reading and writing both work from this table, so a field added here takes part in both.
  // Changing a key string means the value stored under the old key is no longer read into its
  // field.
  return record<S>("PersistedState",
                   field("backend_url", &S::backend_url, kDefault),
                   field("device_id", &S::device_id, kDefault),
                   field("radio", &S::radio, kDefault),
                   field("config", &S::config, kDefault),
                   field("config_notice", &S::config_notice, kDefault),
                   field("gain_db", &S::gain_db, kDefault),
                   field("input_device", &S::input_device, kDefault),
                   field("manual_title", &S::manual_title, kDefault),
                   field("nowplaying_file", &S::nowplaying_file, kDefault),
                   field("loudness", &S::loudness, kDefault),
                   field("mode", &S::mode, kDefault),
                   field("profiles", &S::profiles, kDefault),
                   field("standalone", &S::standalone, kDefault),
                   field("channel_pending", &S::channel_pending, kDefault));
}();
// Must equal one of the keys above: if none matches, the writer leaves the role state out without
// an error.
constexpr std::string_view kRoleKeysAfter = "config_notice";

}  // namespace

Status Codec<PersistedState>::read(const Reader& r, const Value& v, PersistedState& out) {
  if (!v.is_object()) return util::err(r.invalid_type(v, "struct " + std::string(kOwnFields.name)));
  // Filled apart from out, which is assigned only after both reads succeed, so a failed read
  // leaves the caller's state unchanged.
  PersistedState state;
  // The role state's keys stand beside ours: they are collected and read as a
  // buffered tree.
  Value others = Value::object();
  // Takes our own members into state and puts the remaining ones into others, from which the role
  // state is read next.
  if (auto s = json::read_members(r, v, kOwnFields, state, &others); !s) return s;
  if (auto s = role::read_role_fields(r.buffered(v), others, state.role_state); !s) return s;
  out = std::move(state);
  return {};
}

void Codec<PersistedState>::write(Writer& w, const PersistedState& s) {
  w.begin_object();
  // Visits the fields in table order and picks each codec by the member's type. The role fields go
  // into the object already open, with no begin_object of their own, so the file reads
  // config_notice, the role keys, then gain_db.
  std::apply(
      [&](const auto&... f) {
        (([&] {
           using T = typename std::decay_t<decltype(f)>::type;
           w.key(f.key);
           Codec<T>::write(w, s.*(f.member));
           if (f.key == kRoleKeysAfter) role::write_role_fields(w, s.role_state);
         }()),
         ...);
      },
      kOwnFields.fields);
  w.end_object();
}

}  // namespace json
}  // namespace kestrun_broadcaster_core
