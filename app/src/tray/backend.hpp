#pragma once
// The tray as the desktop draws it: an icon with a picture, a title (the
// text hosts show when the pointer rests on it) and a menu of items known by
// their ids. The window shell registers the real one with the application
// handle (`TrayBackend`); without it there is no tray. Every call here is
// made on the main thread, since the toolkit may be touched there only.

#include "util/result.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun_broadcaster_app::tray {

enum class Picture { Standby, OnAir };

struct MenuEntry {
  std::string id;  // empty for the separator
  std::string text;
  bool enabled = true;
};

struct TrayLayout {
  Picture picture = Picture::Standby;
  std::string tooltip;
  std::vector<MenuEntry> menu;  // in order
};

// Called on the main thread: a menu item was chosen (its id).
struct TrayEvents {
  std::function<void(const std::string& id)> menu;
};

// An icon the back end built. A failure is the back end's text.
class TrayIcon {
public:
  virtual ~TrayIcon() = default;
  virtual kestrun_broadcaster_core::util::Result<void, std::string> set_picture(Picture picture) = 0;
  virtual kestrun_broadcaster_core::util::Result<void, std::string> set_tooltip(const std::string& text) = 0;
  virtual kestrun_broadcaster_core::util::Result<void, std::string> set_item_text(std::string_view id,
                                                                                 const std::string& text) = 0;
  virtual kestrun_broadcaster_core::util::Result<void, std::string> set_item_enabled(std::string_view id,
                                                                                    bool enabled) = 0;
};

class TrayBackend {
public:
  virtual ~TrayBackend() = default;
  // Builds the icon with its menu, or says why it cannot.
  virtual kestrun_broadcaster_core::util::Result<std::shared_ptr<TrayIcon>, std::string> build(
      const TrayLayout& layout, TrayEvents events) = 0;
};

}  // namespace kestrun_broadcaster_app::tray
