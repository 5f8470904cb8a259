#include "state/state_file.hpp"

#include "log/log.hpp"
#include "util/json_file.hpp"

#include <system_error>

namespace kestrun_broadcaster_cloud::state {

namespace util = kestrun_broadcaster_core::util;

namespace {

// Used on the cloud link's thread, which may still run while the process
// exits: never destroyed.
const kestrun_broadcaster_core::log::Target& kLog =
    *new kestrun_broadcaster_core::log::Target("kestrun_broadcaster_cloud::state");

}  // namespace

util::Result<void, std::string> StateFile::save(const LinkFile& file) const {
  if (auto w = util::write_json_private(path, file, kMaxLinkFileBytes); !w) {
    if (w.error() == std::errc::file_too_large) {
      kLog.error("cloud link state not written: over the {} bytes its reader accepts; the file on disk is kept "
                 "path={}",
                 kMaxLinkFileBytes, path.string());
    }
    return util::err("writing " + path.string() + ": " + w.error().message());
  }
  return {};
}

}  // namespace kestrun_broadcaster_cloud::state
