#pragma once
// The core takes its mutexes through lock(). C++ mutexes are not poisoned by a
// holder that failed, so this is a plain guard; it keeps one spelling for the
// lock order the core documents.

#include <mutex>

namespace kestrun_broadcaster_core::util {

template <typename M>
[[nodiscard]] std::unique_lock<M> lock(M& mutex) {
  return std::unique_lock<M>(mutex);
}

}  // namespace kestrun_broadcaster_core::util
