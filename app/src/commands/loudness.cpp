// The leveller's one command: a thin call into the core with its log line,
// kept apart from the on-air family because it logs under its own target.

#include "commands/loudness.hpp"

#include "app/errors.hpp"

#include "log/log.hpp"

#include <string>

namespace kestrun_broadcaster_app::commands {

namespace kb = kestrun_broadcaster_core;

namespace {
const kb::log::Target LOG{"kestrun_broadcaster_app::commands_loudness"};
}  // namespace

ipc::CommandResult set_loudness(const commands::CoreHandle& core, bool enabled, float target_lufs) {
  LOG.info("set loudness enabled={} target={:.1f} LUFS", enabled ? "true" : "false", target_lufs);
  auto r = core->set_loudness(enabled, target_lufs);
  if (!r) return kb::util::err(core_error_json(r.error()));
  return std::string("null");
}

}  // namespace kestrun_broadcaster_app::commands
