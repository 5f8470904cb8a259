#pragma once
// Where the sound server's native socket lives. Whether such a socket exists
// decides every audio route: with one, inputs and the device list go through
// the sound server only; without one, through the host layer (ALSA).
//
// The rule is split from the file system so that it can be checked with any
// environment and any set of existing files.

#include "api/options.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrun_broadcaster_core::audio::pulse {

// The places to look, in order: the path after "unix:" in PULSE_SERVER (any
// other form of that variable names no local socket), "native" in
// PULSE_RUNTIME_PATH (the variable already names the server's own
// directory), then "pulse/native" in XDG_RUNTIME_DIR. An unset or empty
// variable adds nothing.
std::vector<std::filesystem::path> socket_candidates(const api::EnvLookup& env);

using PathExists = std::function<bool(const std::filesystem::path&)>;

// The first candidate that `exists` accepts, or nothing.
std::optional<std::filesystem::path> locate_socket_with(const api::EnvLookup& env, const PathExists& exists);

// The same over the process environment and the file system.
std::optional<std::filesystem::path> locate_socket();

// Where the authentication cookie may be, in order: the file PULSE_COOKIE
// names, then ".config/pulse/cookie" and ".pulse-cookie" in the home
// directory (HOME, else the user database); without a home, only the first.
std::vector<std::filesystem::path> cookie_candidates(const api::EnvLookup& env,
                                                     const std::optional<std::filesystem::path>& home);

// The content of the first candidate that can be read, or empty: a missing
// cookie is left for the server to judge.
std::string read_cookie();

}  // namespace kestrun_broadcaster_core::audio::pulse
