#pragma once
// A tray host's registry on a test bus, as desktops run it: owns
// "org.kde.StatusNotifierWatcher", answers "RegisterStatusNotifierItem",
// says a host is registered, and records the items that registered. It
// serves from a thread of its own, so it answers while the test's thread
// waits. Nothing here skips: a bus it cannot reach throws.
//
// Also the calls a host makes to an item: its properties over
// org.freedesktop.DBus.Properties, its menu over com.canonical.dbusmenu.

#include "support/dbus_session.hpp"

#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kb_test {

class FakeTrayWatcher {
public:
  struct Item {
    std::string sender;   // the item's unique bus name
    std::string service;  // what it registered: an object path or a bus name
  };

  // Owns the name on the bus at `address`; throws when it cannot.
  explicit FakeTrayWatcher(const std::string& address);
  // Gives the name up and leaves the bus.
  ~FakeTrayWatcher();
  FakeTrayWatcher(const FakeTrayWatcher&) = delete;
  FakeTrayWatcher& operator=(const FakeTrayWatcher&) = delete;

  std::vector<Item> items() const;
  // Waits until some item has registered; nullopt after `limit`.
  std::optional<Item> wait_for_item(std::chrono::milliseconds limit) const;

  struct State;

private:
  std::shared_ptr<State> s_;
  std::thread thread_;
};

// One entry of an exported menu, as "GetLayout" gives it.
struct MenuNode {
  int id = 0;
  std::string type;   // "separator", or empty for a plain item
  std::string label;
  bool enabled = true;
  bool visible = true;
};

// A host's view of one item, over a connection of its own (calls block the
// calling thread, never the item's).
class TrayItemClient {
public:
  TrayItemClient(const std::string& address, FakeTrayWatcher::Item item);
  ~TrayItemClient();
  TrayItemClient(const TrayItemClient&) = delete;
  TrayItemClient& operator=(const TrayItemClient&) = delete;

  // A text property of org.kde.StatusNotifierItem ("Title", "IconName", "Id").
  std::string text_property(const std::string& name) const;
  std::string menu_path() const;
  // The menu's top-level entries, in order.
  std::vector<MenuNode> menu() const;
  // "Event"(id, "clicked", int32 0, 0) on the menu.
  void click(int id) const;
  void secondary_activate() const;

private:
  GVariant* call(const std::string& path, const std::string& iface, const std::string& method, GVariant* args,
                 const char* reply_type) const;

  GDBusConnection* connection_ = nullptr;
  std::string name_;
  std::string path_;
};

}  // namespace kb_test
