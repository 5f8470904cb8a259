// The build's revision, in a file of its own: the build gives it to this file
// alone, so a new revision recompiles one small unit and nothing else.

#include "commands/build_info.hpp"

#include <string_view>

// Given by the build for this file alone, so that a new revision rebuilds
// nothing else.
#ifndef KB_GIT_SHA
#define KB_GIT_SHA "unknown"
#endif

namespace kestrun_broadcaster_app::commands {

std::string_view git_sha() {
  static constexpr std::string_view kSha = KB_GIT_SHA;
  return kSha.empty() ? std::string_view("unknown") : kSha;
}

}  // namespace kestrun_broadcaster_app::commands
