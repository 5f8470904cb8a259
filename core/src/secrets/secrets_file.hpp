#pragma once
// "secrets.json": a flat JSON object of texts in the data directory, readable
// only by the user. Reading tells apart a file that is absent, one that is not
// valid, and one that exists but cannot be read, because only the first two
// may be replaced by a new file: an unreadable one may still hold secrets that
// nobody else has.

#include "util/result.hpp"

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>

namespace kestrun_broadcaster_core::secrets {

using SecretMap = std::map<std::string, std::string>;

struct SecretsFileRead {
  enum class State { Absent, Valid, Invalid, Unreadable };
  State state = State::Absent;
  SecretMap entries;      // empty unless Valid
  std::error_code error;  // why it could not be read (Unreadable)
};

// The file's path in `data_dir`.
std::filesystem::path secrets_file_path(const std::filesystem::path& data_dir);
// Where an invalid file is set aside: "secrets.json.corrupt".
std::filesystem::path corrupt_secrets_path(const std::filesystem::path& data_dir);

// Far above any set of secrets this program keeps: every value that comes
// from outside is bounded where it enters (the backend's token, its source
// password, the profile passwords). A larger file is never read: it is set
// aside as "secrets.json.corrupt" at once (or, when that fails, treated as
// unreadable), so none is ever written.
inline constexpr std::size_t kMaxSecretsFileBytes = 4 * 1024 * 1024;

// Reads the file; logs only when it sets an oversize file aside.
SecretsFileRead read_secrets_file(const std::filesystem::path& data_dir);

// The file's text: pretty form, keys in byte order, "{}" when empty.
std::string render_secrets(const SecretMap& entries);

// Replaces the file with `entries` (durable, mode 0600). `as_read` is what the
// caller read before changing the map: an invalid file is first set aside as
// "secrets.json.corrupt", and an unreadable one is left alone and the write
// refused. Entries whose text would be over `kMaxSecretsFileBytes` are not
// written either, and the file on disk stays as it is. Each refusal is logged
// as an error here; the returned text is the reason.
util::Result<void, std::string> write_secrets_file(const std::filesystem::path& data_dir, const SecretMap& entries,
                                                   const SecretsFileRead& as_read);

}  // namespace kestrun_broadcaster_core::secrets
