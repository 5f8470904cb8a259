#pragma once
// The station in the desktop's tray: an icon whose picture turns red on air,
// whose title says the station's state in the page's language, and whose
// menu shows the window, goes on air or asks to stop, and quits.
//
// `create` runs once on the main thread (the set-up). `update` follows every
// snapshot from the snapshot forwarder's task and `relabel` follows
// "set_shell_labels" from that command's task: both compare on the caller's
// thread and post what changed to the main thread, in order, where the
// back end is touched.

#include "app/handle.hpp"
#include "shell/labels.hpp"
#include "tray/backend.hpp"

#include "api/snapshot.hpp"
#include "util/result.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kestrun_broadcaster_app::tray {

// What the tray shows; two equal states look the same.
struct TrayState {
  bool on_air = false;
  std::string tooltip;
  std::string toggle_text;
  bool toggle_enabled = false;
  bool operator==(const TrayState&) const = default;
};

// The icon, whose menu holds the items "show", "toggle" and "quit", and what
// the last update gave it. A record of the application handle, so the
// shell's own record holds nothing of the tray.
struct TrayHandles {
  std::shared_ptr<TrayIcon> icon;
  std::mutex applied_mutex;
  std::optional<TrayState> applied;  // empty at creation and after a relabel
};

inline constexpr const char* kShowItem = "show";
inline constexpr const char* kToggleItem = "toggle";
inline constexpr const char* kQuitItem = "quit";

// The state a snapshot asks for with these labels.
TrayState state_for(const kestrun_broadcaster_core::api::Snapshot& snapshot, const shell::ShellLabels& labels);

// Builds the icon with the registered back end; main thread. The handles, or
// why there is no tray.
kestrun_broadcaster_core::util::Result<std::shared_ptr<TrayHandles>, std::string> create(AppHandle& app);
// Registers the icon's handles with the application, once (the set-up, when
// an icon could be made); a second registration is refused (false).
bool set_handles(AppHandle& app, std::shared_ptr<TrayHandles> handles);
// The icon's handles, or null without a tray. Any thread.
std::shared_ptr<TrayHandles> handles(const AppHandle& app);
bool created(const AppHandle& app);

// Any thread. Does nothing without a tray.
void update(AppHandle& app, const kestrun_broadcaster_core::api::Snapshot& snapshot);
// Any thread: the new labels at once (the whole state when the core runs).
void relabel(AppHandle& app);
// The toggle item's action; main thread.
void on_toggle(AppHandle& app);
// The menu's handler; main thread. Unknown ids do nothing.
void on_menu_event(AppHandle& app, const std::string& id);

}  // namespace kestrun_broadcaster_app::tray
