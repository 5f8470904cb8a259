#pragma once
// The texts the application draws itself, outside the page: the tray's menu
// and tooltip, the quit confirmation and the now-playing file picker. The
// page holds the translations and sends them with "set_shell_labels"; until
// it does, these English defaults are used.

#include "json/value.hpp"
#include "util/result.hpp"

#include <array>
#include <string>
#include <string_view>

namespace kestrun_broadcaster_app::shell {

struct ShellLabels {
  std::string show = "Show";
  std::string goOnAir = "Go on air";
  std::string stop = "Stop";
  std::string quit = "Quit";
  std::string tooltipOnAir = "On air";
  std::string tooltipStandby = "Standby";
  std::string tooltipStopped = "Stopped locally";
  std::string tooltipLoggedOut = "Not logged in";
  std::string tooltipConnecting = "On air, connecting";
  std::string tooltipBlocked = "On air, can't broadcast";
  std::string quitConfirmTitle = "Quit while on air?";
  std::string quitConfirmBody =
      "This computer is on air. Quitting stops the broadcast from this computer until the app starts again.";
  std::string quitConfirmOk = "Quit and stop broadcasting";
  std::string cancel = "Cancel";
  std::string pickFileTitle = "Choose the now-playing file";
  std::string textFiles = "Text files";
  std::string allFiles = "All files";

  static constexpr std::size_t kCount = 17;
  // The JSON keys, in declaration order (also the array form's order).
  static const std::array<std::string_view, kCount>& keys();
  // The field of the i-th key.
  std::string& field(std::size_t i);
  const std::string& field(std::size_t i) const;

  // Reads the "labels" argument: an object by its keys (others ignored,
  // missing ones default), or an array of at most 17 texts in key order
  // (missing trailing ones default). Always starts from the defaults, never
  // from labels held before. The failure is the JSON reader's message.
  static kestrun_broadcaster_core::util::Result<ShellLabels, std::string> from_command(
      const kestrun_broadcaster_core::json::Value& labels);

  bool operator==(const ShellLabels&) const = default;
};

}  // namespace kestrun_broadcaster_app::shell
