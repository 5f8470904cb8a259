#pragma once
// What a core task gets back from a blocking job it awaited.

#include "runtime/task.hpp"

#include <stdexcept>
#include <string>
#include <utility>

namespace kestrun_broadcaster_core::core {

// The result of a blocking job the caller awaited; a job that could not run
// ends the awaiting task like any other failure. (Lambdas are never built
// inside a co_await expression: g++ 12 may destroy them twice.)
template <typename T>
T joined(runtime::TaskResult<T> done) {
  if (!done) throw std::runtime_error("core job failed: " + done.error().description);
  return std::move(done).value();
}

}  // namespace kestrun_broadcaster_core::core
