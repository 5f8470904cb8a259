#include "state/state_file.hpp"

#include "util/json_file.hpp"

namespace kestrun_broadcaster_cloud::state {

namespace util = kestrun_broadcaster_core::util;

util::Result<void, std::string> StateFile::save(const LinkFile& file) const {
  if (auto w = util::write_json_private(path, file); !w) {
    return util::err("writing " + path.string() + ": " + w.error().message());
  }
  return {};
}

}  // namespace kestrun_broadcaster_cloud::state
