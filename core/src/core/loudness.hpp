#pragma once
// The loudness leveller's settings: checked, kept in the persisted state,
// sent to the audio engine and saved.

#include "api/error.hpp"
#include "util/result.hpp"

namespace kestrun_broadcaster_core::core {
class Core;
}

namespace kestrun_broadcaster_core::core::loudness {

inline constexpr float kMinTargetLufs = -24.0f;
inline constexpr float kMaxTargetLufs = -9.0f;
// The leveller's gain limit; no caller chooses another.
inline constexpr float kMaxGainDb = 12.0f;

// Refuses a target outside -24..-9 LUFS (or not a number) with
// `invalid_input`; the same settings again change nothing. Runs on the
// caller's thread and saves the state: never on a core worker.
util::Result<void, api::CoreError> set_loudness(Core& core, bool enabled, float target_lufs);

}  // namespace kestrun_broadcaster_core::core::loudness
