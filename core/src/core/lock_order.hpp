#pragma once
// The core's names for the program's ranked mutexes (util/lock_order.hpp holds
// the type, the check and the one table of ranks). Every core mutex is one of
// these, taken through `util::lock`.

#include "util/lock_order.hpp"

namespace kestrun_broadcaster_core::core {

using util::kLockOrderChecked;
using util::LockRank;
using util::Ranked;
using util::RankedMutex;
namespace rank = util::rank;

}  // namespace kestrun_broadcaster_core::core
