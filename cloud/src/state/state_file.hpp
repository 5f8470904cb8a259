#pragma once
// Where "cloud.json" lives and how it is saved. Loading is
// `util::read_json<LinkFile>(path, kMaxLinkFileBytes)` (util/json_file.hpp):
// absent when the file is missing or unusable.

#include "state/link_file.hpp"
#include "util/result.hpp"

#include <filesystem>
#include <string>

namespace kestrun_broadcaster_cloud::state {

struct StateFile {
  std::filesystem::path path;  // the data directory joined with "cloud.json"

  // Replaces the file, readable by the user alone, atomically and durably:
  // the ids of dashboard commands are saved before the commands run, so a
  // power cut right after must not bring the old list back. On failure the
  // text "writing {path}: {error}". A record over `kMaxLinkFileBytes` is not
  // written, the file on disk is kept, and that alone is logged (an error).
  kestrun_broadcaster_core::util::Result<void, std::string> save(const LinkFile& file) const;
};

}  // namespace kestrun_broadcaster_cloud::state
