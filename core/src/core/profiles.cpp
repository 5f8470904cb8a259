// The stand-alone server profiles: each checked and cleaned, listed, saved
// with its password in the keychain, and deleted.

#include "core/core.hpp"

#include "log/log.hpp"
#include "util/lock.hpp"
#include "util/text.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>

namespace kestrun_broadcaster_core::core {

namespace {

// A profile is first normalised in place, then its password goes to the secret store, and then the
// list in the state changes under drive_lock, is persisted and is synced to the running outputs.
// Deleting goes the other way round: list first, password last. The secrets and state locks are
// not held together, and sync_standalone_sinks is called only after the state lock is released
// because it takes that lock itself.
const log::Target LOG{"kestrun_broadcaster_core::core"};

using api::CoreError;

// Covers the C0 range, DEL and the C1 range up to 159, so line breaks and tabs are included but
// the ordinary space is not.
bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

// Whether any code point of `text` (read lossily) satisfies `pred`.
template <typename Pred>
bool any_code_point(std::string_view text, Pred pred) {
  const auto cps = util::decode_utf8_lossy(text);
  return std::any_of(cps.begin(), cps.end(), pred);
}

bool has_space_or_control(std::string_view text) {
  return any_code_point(text, [](char32_t c) { return util::is_unicode_space(c) || is_control(c); });
}

util::Result<void, CoreError> reject(const char* message) { return util::err(CoreError::invalid_input(message)); }

std::string clean_host(std::string_view typed) {
  std::string host(util::trim_unicode_space(typed));
  for (const std::string_view scheme : {"http://", "https://", "icecast://", "shoutcast://"}) {
    if (host.starts_with(scheme)) {
      host.erase(0, scheme.size());
      host = host.substr(0, host.find_first_of("/?"));
    }
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

// Longer than any real one. A mount, user name or format is matched by the
// server or the encoder as it is written, so one that is too long is refused
// rather than cut; the Shoutcast mount and user name are cut to the same.
constexpr std::size_t kMountChars = 200;
constexpr std::size_t kUserChars = 100;
constexpr std::size_t kFormatChars = 32;
constexpr std::size_t kListenUrlChars = 1000;

constexpr std::array<std::uint32_t, 14> kBitrates{32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};

// The id becomes part of a key in the secret store, so only a plain set of characters and at most
// 64 of them are let through.
bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string password_key(std::string_view id) { return std::string(secrets::kProfilePasswordPrefix) + std::string(id); }

// A profile that is not in the list yet would make it longer than it may be.
bool list_full(const std::vector<api::ServerProfile>& list, std::string_view id) {
  if (list.size() < api::kMaxProfiles) return false;
  return std::none_of(list.begin(), list.end(), [&](const auto& p) { return p.id == id; });
}

CoreError too_many_profiles() {
  return CoreError::invalid_input("at most " + std::to_string(api::kMaxProfiles) +
                                  " server profiles; delete one to add another");
}

}  // namespace

// Cleans the profile in place and stops at the first fault, so after an error p may be partly
// rewritten and should be discarded. The order matters: the default name is built from the host,
// mount, port and stream id as already cleaned.
util::Result<void, CoreError> normalize_profile(api::ServerProfile& p) {
  // Host.
  std::string host = clean_host(p.host);
  if (host.empty() || host.size() > 253 || has_space_or_control(host) ||
      host.find_first_of("/@?#\\") != std::string::npos) {
    return reject("host: a server name or IP address");
  }
  // Exactly one colon means a host with a port, such as "radio:8000". An IPv6 address has at least
  // two, so "::1" passes.
  if (std::count(host.begin(), host.end(), ':') == 1) return reject("host: put the port in its own field");
  p.host = std::move(host);

  // Port: SHOUTcast also listens on the next one.
  const bool shoutcast = p.kind != api::ServerKind::Icecast;
  // For Shoutcast 65535 has no next port, so 65534 is the highest allowed.
  if (p.port == 0 || (shoutcast && p.port == 65535)) {
    return reject("port: 1-65535 (Shoutcast also uses the next port)");
  }

  if (!shoutcast) {
    std::string mount(util::trim_unicode_space(p.mount));
    if (mount.empty() || mount == "/") return reject("mount: required for Icecast, e.g. /live");
    if (has_space_or_control(mount) || mount.find_first_of("?#") != std::string::npos) {
      return reject("mount: no spaces, ? or #");
    }
    if (mount.front() != '/') mount.insert(mount.begin(), '/');
    // Measured after the slash is added: 200 characters typed without a leading slash make 201 and
    // are refused.
    if (util::longer_than(mount, kMountChars)) return reject("mount: at most 200 characters");
    p.mount = std::move(mount);
    std::string user(util::trim_unicode_space(p.username));
    // HTTP Basic credentials join user name and password with a colon, so one inside the name
    // would move the split.
    if (user.find(':') != std::string::npos || any_code_point(user, is_control)) {
      return reject("username: no ':' or line breaks");
    }
    if (util::longer_than(user, kUserChars)) return reject("username: at most 100 characters");
    p.username = user.empty() ? "source" : std::move(user);
  } else {
    p.mount = util::sanitize_line(p.mount, kMountChars);
    p.username = util::sanitize_line(p.username, kUserChars);
    if (p.kind == api::ServerKind::Shoutcast2) {
      // A missing id gets the default 1, but an explicit 0 is refused by the next check.
      if (!p.stream_id) p.stream_id = 1;
      if (*p.stream_id < 1) return reject("stream id: 1 or more");
    }
  }

  // Format: stored, even when no output can send it.
  std::string format = util::ascii_lower(util::trim_unicode_space(p.format));
  if (util::longer_than(format, kFormatChars) || any_code_point(format, is_control)) {
    return reject("format: at most 32 characters, no line breaks");
  }
  p.format = format.empty() ? "mp3" : std::move(format);

  if (std::find(kBitrates.begin(), kBitrates.end(), p.bitrate) == kBitrates.end()) {
    return reject("bitrate: one of 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320 kbps");
  }

  p.station_name = util::sanitize_line(p.station_name, 200);
  p.description = util::sanitize_line(p.description, 300);
  p.genre = util::sanitize_line(p.genre, 100);
  p.url = util::sanitize_line(p.url, 300);
  p.name = util::sanitize_line(p.name, 100);

  // Host "radio" with mount "/live" is named "radio/live"; on Shoutcast 2 with port 8000 and
  // stream 1 it is "radio:8000 #1".
  if (p.name.empty()) {
    switch (p.kind) {
      case api::ServerKind::Icecast:
        p.name = p.host + p.mount;
        break;
      case api::ServerKind::Shoutcast1:
        p.name = p.host + ":" + std::to_string(p.port);
        break;
      case api::ServerKind::Shoutcast2:
        p.name = p.host + ":" + std::to_string(p.port) + " #" +
                 std::to_string(p.stream_id && *p.stream_id != 0 ? *p.stream_id : 1);
        break;
    }
  }

  // Listener address.
  if (p.listen_url) {
    std::string url(util::trim_unicode_space(*p.listen_url));
    if (url.empty()) {
      p.listen_url.reset();
    } else {
      // Stays empty for any other scheme, so the empty-host test below refuses both a wrong scheme
      // and an address without a host. It is a view into url, which must not change before the
      // checks are done.
      std::string_view rest;
      if (url.starts_with("http://")) {
        rest = std::string_view(url).substr(7);
      } else if (url.starts_with("https://")) {
        rest = std::string_view(url).substr(8);
      }
      const std::string_view url_host = rest.substr(0, rest.find_first_of("/?#"));
      if (url_host.empty()) return reject("listen URL: http:// or https://");
      // Only the host part is searched, so an @ later in the path is allowed.
      if (url_host.find('@') != std::string_view::npos) return reject("listen URL: no user name or password in it");
      if (has_space_or_control(url)) return reject("listen URL: no spaces");
      if (util::longer_than(url, kListenUrlChars)) return reject("listen URL: at most 1000 characters");
      p.listen_url = std::move(url);
    }
  }
  return {};
}

// Sixteen random bytes written as a 36-character UUID. A failing random source is reported as an
// error and no weaker id is made up.
util::Result<std::string, CoreError> new_profile_id() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    return util::err(CoreError::other("no random bytes for a profile id"));
  }
  // Only the upper bits are replaced: a byte ab becomes 4b here, and ff becomes bf in the next
  // step.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

std::vector<api::ServerProfile> Core::list_profiles() {
  auto st = state.lock();
  return st->persisted.profiles;
}

// An absent password leaves the stored one as it is, an empty one removes it, and any other
// replaces it. The returned profile is the normalised one with its id, which a new profile gets
// here.
util::Result<api::ServerProfile, CoreError> Core::save_profile(api::ServerProfile profile,
                                                               std::optional<std::string> password) {
  if (auto checked = normalize_profile(profile); !checked) return util::err(std::move(checked).error());
  if (password && any_code_point(*password, is_control)) {
    return util::err(CoreError::invalid_input("the password cannot contain line breaks"));
  }
  // Every profile's password is kept in the secrets file, which has a size limit.
  if (password && util::longer_than(*password, kMaxFieldChars)) {
    return util::err(CoreError::invalid_input("the password is too long (at most 1000 characters)"));
  }
  if (profile.id.empty()) {
    auto id = new_profile_id();
    if (!id) return util::err(std::move(id).error());
    profile.id = std::move(id).value();
  } else if (!valid_id(profile.id)) {
    return util::err(CoreError::invalid_input("invalid profile id"));
  }

  {
    // Before the password is stored: a refused profile leaves nothing behind.
    auto st = state.lock();
    if (list_full(st->persisted.profiles, profile.id)) return util::err(too_many_profiles());
  }

  if (password) {
    std::optional<secrets::StoreError> failed;
    std::optional<std::string> notice;
    {
      auto store = secrets.lock();
      if (password->empty()) {
        store->remove(password_key(profile.id));
      } else if (auto written = store->set(password_key(profile.id), *password); !written) {
        failed = std::move(written).error();
      }
      // Read after the write and under the same lock, so the notice tells how the store stands
      // after this change; it is passed on even if the write failed.
      notice = store->warning();
    }
    {
      auto st = state.lock();
      st->secrets_notice = std::move(notice);
    }
    signals->mark_changed();
    // Returned before the list is touched, so a profile whose password could not be stored is not
    // saved.
    if (failed) return util::err(CoreError::storage(failed->message));
  }

  auto drive = util::lock(drive_lock);
  {
    auto st = state.lock();
    auto& list = st->persisted.profiles;
    // The state lock was free while the password was written, so the limit has to be checked
    // again.
    if (list_full(list, profile.id)) {
      // Another save took the last place meanwhile.
      st.unlock();
      if (password && !password->empty()) {
        auto store = secrets.lock();
        // Takes back the password written above. The id is not in the list, or the list would not
        // count as full, so no existing profile loses its password.
        store->remove(password_key(profile.id));
      }
      return util::err(too_many_profiles());
    }
    auto same = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.id == profile.id; });
    if (same != list.end()) {
      *same = profile;
    } else {
      list.push_back(profile);
    }
    // The copy in memory follows the store, because standalone_specs takes passwords from this
    // map.
    if (password) {
      if (password->empty()) {
        st->profile_passwords.erase(profile.id);
      } else {
        st->profile_passwords[profile.id] = *password;
      }
    }
  }
  LOG.info("profile saved profile={} kind={} host={} port={} tls={} enabled={} bitrate={}", util::cut_for_log(profile.id),
           json::enum_text(profile.kind), util::cut_for_log(profile.host), profile.port, profile.tls, profile.enabled, profile.bitrate);
  (void)persist();
  sync_standalone_sinks();
  signals->mark_changed();
  return profile;
}

// An unknown id returns before anything is persisted or the secret store is touched.
util::Result<void, CoreError> Core::delete_profile(const std::string& id) {
  {
    auto drive = util::lock(drive_lock);
    {
      auto st = state.lock();
      const auto removed = std::erase_if(st->persisted.profiles, [&](const auto& p) { return p.id == id; });
      if (removed == 0) return util::err(CoreError::invalid_input("unknown profile"));
      st->profile_passwords.erase(id);
    }
    LOG.info("profile deleted profile={}", util::cut_for_log(id));
    (void)persist();
    // Runs after the profile has left the list, so its output is missing from the wanted ones and
    // is stopped, while the others play on.
    sync_standalone_sinks();
  }
  std::optional<std::string> notice;
  {
    auto store = secrets.lock();
    // Comes last and outside drive_lock, so a slow secret store does not hold up starts and stops.
    store->remove(password_key(id));
    notice = store->warning();
  }
  {
    auto st = state.lock();
    st->secrets_notice = std::move(notice);
  }
  signals->mark_changed();
  return {};
}

}  // namespace kestrun_broadcaster_core::core
