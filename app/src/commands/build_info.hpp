#pragma once
// Kept apart from the commands' header: build_info.cpp is the one file
// rebuilt for each new revision, and with only this to read it compiles in a
// fraction of the time.

#include <string_view>

namespace kestrun_broadcaster_app::commands {

// The source revision this program was built from, fixed when the build was
// configured; "unknown" when the build had none.
std::string_view git_sha();

}  // namespace kestrun_broadcaster_app::commands
