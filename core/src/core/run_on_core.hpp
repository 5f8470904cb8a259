#pragma once
// An operation as a task on the core's run time, for the handle
// (broadcaster.cpp) and for tests that run their own bodies there. Apart from
// core/broadcaster.hpp so that what holds a handle compiles without the
// core's insides.

#include "core/broadcaster.hpp"
#include "core/core.hpp"

#include <asio/awaitable.hpp>

#include <memory>

namespace kestrun_broadcaster_core::core {

// Runs `body` as a task on the core's run time with its own reference to the
// core. The body is a coroutine function that captures nothing.
template <typename T>
CoreCall<T> run_on_core(const std::shared_ptr<Core>& core,
                        asio::awaitable<CoreResult<T>> (*body)(std::shared_ptr<Core>)) {
  return CoreCall<T>(core->handle.spawn(body(core)));
}

}  // namespace kestrun_broadcaster_core::core
