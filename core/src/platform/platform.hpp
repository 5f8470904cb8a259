#pragma once
// Facts about the machine that the application's set-up puts into the core's
// options: the device's default name, the per-user data directory and a short
// label of the operating system. None of them fails.
//
// Each fact is split into the probe (what the system says) and a pure function
// that turns the probe's answer into the fact, so the rules can be tested with
// any input.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kestrun_broadcaster_core::platform {

// The application identifier: also the name of the per-user data directory.
inline constexpr std::string_view kAppIdentifier = "com.kestrun.broadcaster";

// The host name, cleaned: "unknown" when nothing is left.
std::string device_name();
// The per-user data directory (XDG rules) joined with the application identifier.
std::filesystem::path default_data_dir();
// "linux debian 12.0.0", "linux arch", ...; always begins with "linux" on Linux.
std::string os_label();

// ---- the pure parts ---------------------------------------------------------------

// Invalid UTF-8 becomes U+FFFD, Unicode white space is trimmed, nothing left
// gives "unknown".
std::string device_name_from(std::string_view host_name);

// `xdg_data_home` counts only when absolute; otherwise `home`/.local/share;
// without a home directory ".". Joined with the application identifier.
std::filesystem::path data_dir_from(const std::optional<std::string>& xdg_data_home,
                                    const std::optional<std::filesystem::path>& home);

// What the system-information probe says.
struct OsInfo {
  enum class Family { Linux, MacOs, Windows };
  struct Semantic {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
  };
  struct Custom {
    std::string text;
  };
  struct Rolling {};
  struct Unknown {};
  using Version = std::variant<Unknown, Semantic, Custom, Rolling>;

  Family family = Family::Linux;
  std::string type_name;  // the system's usual human name ("Ubuntu", "Arch Linux")
  Version version;
};

std::string os_label_from(const OsInfo& info);

// The probe's reading of an os-release file: NAME (else "Linux") as the type
// name; VERSION_ID of up to three dot-separated numbers as a semantic
// version (missing parts 0), any other VERSION_ID as a custom version; without
// VERSION_ID, BUILD_ID "rolling" as a rolling release, else unknown.
OsInfo os_info_from_os_release(std::string_view content);

}  // namespace kestrun_broadcaster_core::platform
