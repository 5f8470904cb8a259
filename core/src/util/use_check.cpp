/*
 * Turns a detected breach of an object's threading rules into a message on standard error and ends
 * the process. Both reporters name the object, the call and the threads involved, then go through
 * `fail`, which does not return. It is compiled only when `KB_USE_CHECKS_ENABLED` is non-zero.
 */
#include "util/use_check.hpp"

#if KB_USE_CHECKS_ENABLED

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace kestrun_broadcaster_core::util::detail {
namespace {

// The thread's name as the system shows it, or "?" when it is gone.
std::string thread_name(std::uint32_t tid) {
  std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  // A thread that has ended has no such file, so the read fails and the message still gets a
  // placeholder.
  if (!std::getline(comm, name) || name.empty()) return "?";
  return name;
}

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

std::string describe(std::uint32_t tid) {
  return "thread " + std::to_string(tid) + " (" + thread_name(tid) + ")";
}

}  // namespace

std::uint32_t current_thread_id() noexcept {
  // Cached per thread, so the system call is made once on each thread.
  thread_local const std::uint32_t id = static_cast<std::uint32_t>(gettid());
  return id;
}

void overlapping_calls(const char* object, const char* call, std::uint32_t holder,
                       const char* holder_call) noexcept {
  // `holder_call` may be null and is then shown as "?".
  fail(std::string("serialised-use check: ") + object + "::" + call + " entered on " +
       describe(current_thread_id()) + " while " + describe(holder) + " is inside " + object +
       "::" + (holder_call ? holder_call : "?") + "; calls to a " + object +
       " must be serialised by its owner's lock");
}

void call_from_foreign_thread(const char* object, const char* call, std::uint32_t owner) noexcept {
  fail(std::string("one-thread check: ") + object + "::" + call + " called on " + describe(current_thread_id()) +
       ", but the object belongs to " + describe(owner));
}

}  // namespace kestrun_broadcaster_core::util::detail

#endif
