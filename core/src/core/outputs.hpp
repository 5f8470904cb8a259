#pragma once
// The running stream outputs as the core keeps them: one handle per output,
// its status for the snapshot, and stopping a whole list (told to stop first,
// then each joined for at most 3 s).

#include "icecast/sink_thread.hpp"

#include <utility>
#include <vector>

namespace kestrun_broadcaster_core::core {

using OutputHandle = icecast::sink::SinkHandle;

inline void stop_outputs(std::vector<OutputHandle> handles) { icecast::sink::stop_all(std::move(handles)); }

}  // namespace kestrun_broadcaster_core::core
