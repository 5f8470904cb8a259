// The loudness leveller's settings (core/loudness.hpp).

#include "core/loudness.hpp"

#include "core/core.hpp"
#include "log/log.hpp"

#include <cmath>

namespace kestrun_broadcaster_core::core::loudness {

namespace {
const log::Target LOG{"kestrun_broadcaster_core::core::loudness"};
}  // namespace

util::Result<void, api::CoreError> set_loudness(Core& core, bool enabled, float target_lufs) {
  // The finite check is needed because NaN compares false with both bounds and would pass. Both
  // ends are allowed: -24 and -9 are accepted, -24.5 is refused before anything changes.
  if (!std::isfinite(target_lufs) || target_lufs < kMinTargetLufs || target_lufs > kMaxTargetLufs) {
    return util::err(api::CoreError::invalid_input("loudness target must be between -24 and -9 LUFS"));
  }
  {
    auto st = core.state.lock();
    auto& stored = st->persisted.loudness;
    // The gain limit is compared too, so a stored state with another limit is rewritten and sent
    // even when the caller's two values are unchanged.
    if (stored.enabled == enabled && stored.target_lufs == target_lufs && stored.max_gain_db == kMaxGainDb) return {};
    stored.target_lufs = target_lufs;
    stored.max_gain_db = kMaxGainDb;
    stored.enabled = enabled;
  }
  LOG.info("loudness leveller enabled={} target_lufs={}", enabled, target_lufs);
  // Reached only after a real change, with the state lock already released.
  core.engine.send(audio::cmd::SetLoudness{target_lufs, kMaxGainDb, enabled});
  // A failed save is logged, shown and retried by the core itself.
  (void)core.persist();
  core.mark_dirty();
  return {};
}

}  // namespace kestrun_broadcaster_core::core::loudness
