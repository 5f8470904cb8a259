// The titles' commands. The now-playing file is logged before the core is
// asked for, so the choice is recorded even while the core is not there.

#include "commands/titles.hpp"

#include "app/errors.hpp"

#include "log/log.hpp"
#include "util/text.hpp"

#include <utility>

namespace kestrun_broadcaster_app::commands {

namespace kb = kestrun_broadcaster_core;

namespace {

// The log-in and on-air family's target: the titles were always logged there.
const kb::log::Target LOG{"kestrun_broadcaster_app::commands"};

const std::string kNull = "null";

// Longer than any path the system can open (PATH_MAX counts bytes); the path
// is saved and shown as it is, so a longer one is refused rather than cut.
constexpr std::size_t kMaxPathChars = 4096;

}  // namespace

CommandResult set_manual_title(const CoreHandle& core, std::optional<std::string> title) {
  core->set_manual_title(non_empty(std::move(title)));
  return kNull;
}

CommandResult set_nowplaying_file(const shell::Shell& shell, std::optional<std::string> path) {
  path = non_empty(std::move(path));
  if (path && kb::util::longer_than(*path, kMaxPathChars)) {
    return kb::util::err(core_error_json(
        kb::api::CoreError::invalid_input("the now-playing file path is too long (at most 4096 characters)")));
  }
  // Written before the core is asked for, so it shows also while the core
  // is not there.
  LOG.info("now-playing file {}", path ? kb::util::cut_for_log(*path) : std::string("cleared"));
  auto core = shell.broadcaster();
  if (!core) return kb::util::err(std::move(core).error());
  (*core)->set_nowplaying_file(std::move(path));
  return kNull;
}

}  // namespace kestrun_broadcaster_app::commands
