// The AppIndicator library is loaded at run time rather than linked: on a
// desktop without it the program still starts, and runs without a tray.

#include "tray/indicator.hpp"

#include "tray/icons.hpp"

#include "util/atomic_write.hpp"
#include "util/use_check.hpp"

#include <dlfcn.h>
#include <gio/gio.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace kestrun_broadcaster_app::tray {

namespace kb = kestrun_broadcaster_core;

namespace {

// The library's enumerations, as its header gives them.
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

// The few functions we call, resolved by name.
struct IndicatorApi {
  void* (*make)(const char* id, const char* icon_name, int category) = nullptr;
  void (*set_status)(void* indicator, int status) = nullptr;
  void (*set_menu)(void* indicator, GtkMenu* menu) = nullptr;
  void (*set_icon_full)(void* indicator, const char* icon_name, const char* icon_desc) = nullptr;
  void (*set_title)(void* indicator, const char* title) = nullptr;
  void (*set_secondary_activate_target)(void* indicator, GtkWidget* menuitem) = nullptr;
};

template <typename F>
bool resolve(void* lib, const char* name, F& slot) {
  void* symbol = dlsym(lib, name);
  if (!symbol) return false;
  slot = reinterpret_cast<F>(symbol);
  return true;
}

kb::util::Result<IndicatorApi, std::string> load_api() {
  std::string tried;
  for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
    void* lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = dlerror();
      if (!tried.empty()) tried += "; ";
      tried += why ? std::string(why) : std::string(name) + ": cannot be loaded";
      continue;
    }
    IndicatorApi api;
    const std::pair<const char*, bool> symbols[] = {
        {"app_indicator_new", resolve(lib, "app_indicator_new", api.make)},
        {"app_indicator_set_status", resolve(lib, "app_indicator_set_status", api.set_status)},
        {"app_indicator_set_menu", resolve(lib, "app_indicator_set_menu", api.set_menu)},
        {"app_indicator_set_icon_full", resolve(lib, "app_indicator_set_icon_full", api.set_icon_full)},
        {"app_indicator_set_title", resolve(lib, "app_indicator_set_title", api.set_title)},
        {"app_indicator_set_secondary_activate_target",
         resolve(lib, "app_indicator_set_secondary_activate_target", api.set_secondary_activate_target)},
    };
    for (const auto& [symbol, found] : symbols) {
      // The library stays loaded: it may have registered types with GLib.
      if (!found) return kb::util::err(std::string(name) + " has no " + symbol);
    }
    return api;
  }
  return kb::util::err("no AppIndicator library: " + tried);
}

// Loaded once per process; a missing library stays missing.
const kb::util::Result<IndicatorApi, std::string>& api() {
  static const kb::util::Result<IndicatorApi, std::string> loaded = load_api();
  return loaded;
}

// A private folder (0700) for the pictures: hosts read the icon from a file.
// In the user's runtime directory (private already, emptied at log-out) one
// folder serves every run, as one instance runs per session; in the shared
// temporary directory each run makes a fresh one.
kb::util::Result<std::filesystem::path, std::string> pictures_folder() {
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) {
    const std::filesystem::path dir = std::filesystem::path(runtime) / "com.kestrun.broadcaster-tray";
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return kb::util::err("cannot make a folder for the tray's pictures in " + std::string(runtime) + ": " +
                           std::string(g_strerror(errno)));
    }
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || chmod(dir.c_str(), 0700) != 0) {
      return kb::util::err("the tray's picture folder " + dir.string() + " is not ours");
    }
    return dir;
  }
  std::string pattern = (std::filesystem::path(g_get_tmp_dir()) / "kestrun-broadcaster-tray-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    return kb::util::err("cannot make a folder for the tray's pictures in " + std::string(g_get_tmp_dir()) + ": " +
                         std::string(g_strerror(errno)));
  }
  return std::filesystem::path(pattern);
}

kb::util::Result<std::filesystem::path, std::string> write_pictures() {
  auto folder = pictures_folder();
  if (!folder) return folder;
  const std::filesystem::path dir = std::move(folder).value();
  for (const auto& [file, bytes] : {std::pair{"standby.png", standby_icon_png()}, std::pair{"on-air.png", on_air_icon_png()}}) {
    auto written = kb::util::atomic_write(dir / file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), false);
    if (!written) return kb::util::err("cannot write the tray's picture " + (dir / file).string() + ": " + written.error().message());
  }
  return dir;
}

class IndicatorIcon final : public TrayIcon {
public:
  IndicatorIcon(const IndicatorApi& api, void* indicator, GtkWidget* menu, std::map<std::string, GtkWidget*, std::less<>> items,
                std::filesystem::path pictures, TrayEvents events, GDBusConnection* bus)
      : api_(api), indicator_(indicator), menu_(menu), items_(std::move(items)), pictures_(std::move(pictures)),
        events_(std::move(events)), bus_(bus) {}
  // The icon lives as long as the process: the host would see it go.

  kb::util::Result<void, std::string> set_picture(Picture picture) override {
    check_.check();
    const auto file = pictures_ / (picture == Picture::OnAir ? "on-air.png" : "standby.png");
    api_.set_icon_full(indicator_, file.c_str(), picture == Picture::OnAir ? "On air" : "Standby");
    return {};
  }
  kb::util::Result<void, std::string> set_tooltip(const std::string& text) override {
    check_.check();
    api_.set_title(indicator_, text.c_str());
    return {};
  }
  kb::util::Result<void, std::string> set_item_text(std::string_view id, const std::string& text) override {
    check_.check();
    auto it = items_.find(id);
    if (it == items_.end()) return kb::util::err("no menu item " + std::string(id));
    gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
    return {};
  }
  kb::util::Result<void, std::string> set_item_enabled(std::string_view id, bool enabled) override {
    check_.check();
    auto it = items_.find(id);
    if (it == items_.end()) return kb::util::err("no menu item " + std::string(id));
    gtk_widget_set_sensitive(it->second, enabled ? TRUE : FALSE);
    return {};
  }

  const TrayEvents& events() const { return events_; }

private:
  const IndicatorApi& api_;
  void* indicator_;
  GtkWidget* menu_;
  std::map<std::string, GtkWidget*, std::less<>> items_;
  std::filesystem::path pictures_;
  TrayEvents events_;
  GDBusConnection* bus_;  // null without a session bus
  kb::util::OneThreadCheck check_{"the tray icon"};
};

// What a menu item's "activate" hands its handler.
struct ItemTarget {
  IndicatorIcon* icon;
  std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* target = static_cast<ItemTarget*>(data);
  if (target->icon->events().menu) target->icon->events().menu(target->id);
}

class IndicatorBackend final : public TrayBackend {
public:
  kb::util::Result<std::shared_ptr<TrayIcon>, std::string> build(const TrayLayout& layout, TrayEvents events) override {
    const auto& loaded = api();
    if (!loaded) return kb::util::err(std::string(loaded.error()));
    const IndicatorApi& fns = loaded.value();
    auto pictures = write_pictures();
    if (!pictures) return kb::util::err(std::move(pictures).error());

    GtkWidget* menu = gtk_menu_new();
    g_object_ref_sink(menu);
    std::map<std::string, GtkWidget*, std::less<>> items;
    std::vector<std::pair<GtkWidget*, std::string>> to_connect;
    for (const MenuEntry& entry : layout.menu) {
      GtkWidget* item = entry.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.text.c_str());
      gtk_widget_set_sensitive(item, entry.enabled ? TRUE : FALSE);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
      if (!entry.id.empty()) {
        items.emplace(entry.id, item);
        to_connect.emplace_back(item, entry.id);
      }
    }
    gtk_widget_show_all(menu);

    // The library asks for the session bus and watches for the host at the
    // same time. When the host's name is found before its own request for
    // the bus is answered, it builds its proxy on no connection and never
    // registers. A bus already connected answers that request at once; the
    // reference is kept with the icon, for the life of the process.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    void* indicator = fns.make("main", "", kCategoryApplicationStatus);
    if (!indicator) {
      if (bus) g_object_unref(bus);
      g_object_unref(menu);
      return kb::util::err(std::string("the AppIndicator library made no indicator"));
    }
    auto icon = std::make_shared<IndicatorIcon>(fns, indicator, menu, items, std::move(pictures).value(), std::move(events), bus);
    for (auto& [item, id] : to_connect) {
      // The icon and its targets live as long as the process.
      auto* target = new ItemTarget{icon.get(), id};
      g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate), target,
                            [](gpointer data, GClosure*) { delete static_cast<ItemTarget*>(data); }, GConnectFlags(0));
    }
    (void)icon->set_picture(layout.picture);
    (void)icon->set_tooltip(layout.tooltip);
    fns.set_menu(indicator, GTK_MENU(menu));
    // Hosts report no plain click: the menu opens, its first entry shows the
    // window. A middle click shows it at once.
    auto show = items.find("show");
    if (show != items.end()) fns.set_secondary_activate_target(indicator, show->second);
    fns.set_status(indicator, kStatusActive);
    return std::shared_ptr<TrayIcon>(std::move(icon));
  }
};

}  // namespace

std::shared_ptr<TrayBackend> indicator_backend() { return std::make_shared<IndicatorBackend>(); }

}  // namespace kestrun_broadcaster_app::tray
