#pragma once
// A newer release as a check found it: everything needed to download,
// verify and install it.

#include "util/clock.hpp"

#include <optional>
#include <string>

namespace kestrun_broadcaster_app::updater {

struct UpdateHandle {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<kestrun_broadcaster_core::util::DateTimeWithOffset> date;
  std::string url;        // the package
  std::string signature;  // the package's minisign signature file
};

}  // namespace kestrun_broadcaster_app::updater
