#pragma once
// The trust anchors compiled into the program: Debian's ca-certificates set
// (/usr/share/ca-certificates/mozilla) as it was on the build machine, turned
// into a source file at build time by cmake/EmbedCaBundle.cmake. They are
// trusted whatever the running system's own store holds.

#include <span>
#include <string_view>

namespace kestrun_broadcaster_core::icecast::tls {

// One PEM certificate per entry, in file-name order.
std::span<const std::string_view> builtin_roots();

}  // namespace kestrun_broadcaster_core::icecast::tls
