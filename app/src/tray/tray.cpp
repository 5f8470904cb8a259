// The tray follows the snapshots on the forwarder's thread and compares there;
// only what changed is posted to the main thread, where the icon lives, so a
// steady stream of snapshots costs the main loop nothing.

#include "tray/tray.hpp"

#include "app/errors.hpp"
#include "shell/events.hpp"
#include "shell/main_window.hpp"
#include "shell/quit.hpp"
#include "shell/shell.hpp"

#include "json/codec.hpp"
#include "log/log.hpp"
#include "util/lock.hpp"

#include <exception>
#include <utility>

namespace kestrun_broadcaster_app::tray {

namespace kb = kestrun_broadcaster_core;

namespace {

// Lines logged through this target carry the tray's own name; the task below uses it for both a
// request and its failure.
const kb::log::Target LOG{"kestrun_broadcaster_app::tray"};

const char* const kProduct = "Kestrun Broadcaster";

// The separator here is the same one `state_for` puts before the radio's name, so a full title
// reads "Kestrun Broadcaster · state · radio".
std::string tooltip_of(const std::string& state) { return std::string(kProduct) + " · " + state; }

// Both parameters are taken by value, so the coroutine frame keeps the core alive until the answer
// comes, even if the shell lets go of it meanwhile. The application handle is a bare pointer and
// must outlive the task. Success ends silently here: the icon changes when a later snapshot
// reaches `update`.
asio::awaitable<void> go_on_air_task(AppHandle* app, std::shared_ptr<kb::core::BroadcasterApi> core) {
  LOG.info("go on air requested from the tray");
  // The call object stays in a local variable so that it lives across the wait for its result.
  auto call = core->go_on_air();
  auto done = co_await call.result();
  if (done) co_return;
  LOG.warn("go on air from the tray failed: {}", done.error().display());
  shell::show_main_window(*app);
  // Behind the showing on the main thread: the page is in front when the error comes.
  app->main_thread()->post([app, text = kb::json::to_text(core_error_json(done.error()))]() mutable {
    (void)shell::emit_event(*app, "shell-error", std::move(text));
  });
}

}  // namespace

// Depends only on its arguments, so it can run on any thread and its result can be compared with
// the last one applied.
TrayState state_for(const kb::api::Snapshot& s, const shell::ShellLabels& labels) {
  const bool standalone = s.mode == kb::api::Mode::Standalone;
  const bool on_air = s.role == kb::api::Role::OnAir;
  const std::string* state = nullptr;
  // The order of the tests decides the title: logged out wins over every other state, but only
  // outside standalone mode. On air with a reason for not sending reads as blocked, even if
  // `sending` is set; on air without a reason and not yet sending reads as connecting.
  if (!standalone && !s.logged_in) {
    state = &labels.tooltipLoggedOut;
  } else if (!on_air) {
    state = s.local_stop ? &labels.tooltipStopped : &labels.tooltipStandby;
  } else if (s.not_sending_reason) {
    state = &labels.tooltipBlocked;
  } else {
    state = s.sending ? &labels.tooltipOnAir : &labels.tooltipConnecting;
  }
  TrayState out;
  out.on_air = on_air;
  out.tooltip = tooltip_of(*state);
  if (!standalone && s.radio) out.tooltip += " · " + s.radio->name;
  out.toggle_text = on_air ? labels.stop : labels.goOnAir;
  // On air the item stays enabled whatever the blocker says, so that a stop can always be asked
  // for. Off air, a blocker greys it out.
  out.toggle_enabled = on_air || !s.go_on_air_blocker;
  return out;
}

kb::util::Result<std::shared_ptr<TrayHandles>, std::string> create(AppHandle& app) {
  try {
    auto shell = app.state<shell::Shell>();
    // Without a shell record the icon still gets default labels instead of failing.
    const shell::ShellLabels labels = shell ? shell->labels() : shell::ShellLabels();
    auto backend = app.state<TrayBackend>();
    if (!backend) return kb::util::err(std::string("this window shell has no tray"));
    TrayLayout layout;
    layout.picture = Picture::Standby;
    layout.tooltip = tooltip_of(labels.tooltipLoggedOut);
    // The toggle starts disabled because no snapshot has been seen yet; the first `update` sets
    // its real text and whether it can be used. The ids must match those in `on_menu_event`, which
    // ignores others.
    layout.menu = {{kShowItem, labels.show, true},
                   {kToggleItem, labels.goOnAir, false},
                   {"", "", true},
                   {kQuitItem, labels.quit, true}};
    // The menu callback keeps this address, so the application handle has to outlive the icon.
    AppHandle* handle = &app;
    TrayEvents events{[handle](const std::string& id) { on_menu_event(*handle, id); }};
    auto icon = backend->build(layout, std::move(events));
    if (!icon) return kb::util::err(std::move(icon).error());
    // `applied` is left empty, which makes the first `update` send everything, the picture
    // included.
    auto handles = std::make_shared<TrayHandles>();
    handles->icon = std::move(icon).value();
    return handles;
  } catch (const std::exception&) {
    // An exception from the back end ends here as an error text, so a caller has one way of
    // failing to handle.
    return kb::util::err(std::string("the tray backend panicked (AppIndicator library missing?)"));
  }
}

bool set_handles(AppHandle& app, std::shared_ptr<TrayHandles> handles) {
  return app.manage<TrayHandles>(std::move(handles));
}

std::shared_ptr<TrayHandles> handles(const AppHandle& app) { return app.state<TrayHandles>(); }

bool created(const AppHandle& app) { return handles(app) != nullptr; }

void update(AppHandle& app, const kb::api::Snapshot& snapshot) {
  auto shell = app.state<shell::Shell>();
  if (!shell) return;
  auto handles = tray::handles(app);
  if (!handles) return;
  const TrayState next = state_for(snapshot, shell->labels());
  bool picture = false;
  {
    // The lock covers only the comparison and the record, not the posting. `applied` therefore
    // holds what was last handed on, which the icon may not show until the main loop gets to it.
    auto guard = kb::util::lock(handles->applied_mutex);
    if (handles->applied && *handles->applied == next) return;
    // The picture is set only when its colour changes or nothing was applied before; a new radio
    // name alone, for example, leaves it untouched.
    picture = !handles->applied || handles->applied->on_air != next.on_air;
    handles->applied = next;
  }
  // The lambda holds its own share of the icon and copies of the state, so it depends on neither
  // the snapshot nor the handles when it runs later.
  app.main_thread()->post([icon = handles->icon, next, picture] {
    // Each call on its own: one that fails leaves the others to run.
    if (picture) (void)icon->set_picture(next.on_air ? Picture::OnAir : Picture::Standby);
    (void)icon->set_tooltip(next.tooltip);
    (void)icon->set_item_text(kToggleItem, next.toggle_text);
    (void)icon->set_item_enabled(kToggleItem, next.toggle_enabled);
  });
}

void relabel(AppHandle& app) {
  auto shell = app.state<shell::Shell>();
  if (!shell) return;
  auto handles = tray::handles(app);
  if (!handles) return;
  const shell::ShellLabels labels = shell->labels();
  {
    auto guard = kb::util::lock(handles->applied_mutex);
    // Forgetting the applied state makes the next `update` pass its equality test and resend the
    // whole state, picture included.
    handles->applied.reset();
  }
  // `update` never touches these two items, so their new texts are posted here, and they arrive
  // even when there is no core to ask for a snapshot.
  app.main_thread()->post([icon = handles->icon, show = labels.show, quit = labels.quit] {
    (void)icon->set_item_text(kShowItem, show);
    (void)icon->set_item_text(kQuitItem, quit);
  });
  auto core = shell->broadcaster();
  if (!core) return;
  // The snapshot is copied in its own block, so what `borrow` returned is released before `update`
  // runs.
  kb::api::Snapshot current;
  {
    auto value = core.value()->snapshots().borrow();
    current = *value;
  }
  update(app, current);
}

// The core's present role decides, not the item's text, which may lag behind it. Only going on air
// starts from here; a stop is passed to the page as "request-stop" after the window is shown.
// Without a core, the window is all there is to show.
void on_toggle(AppHandle& app) {
  auto shell = app.state<shell::Shell>();
  if (!shell) return;
  auto core = shell->broadcaster();
  if (!core) {
    shell::show_main_window(app);
    return;
  }
  if (core.value()->role() == kb::api::Role::OnAir) {
    shell::show_main_window(app);
    (void)shell::emit_event(app, "request-stop", "null");
    return;
  }
  (void)app.runtime().spawn(go_on_air_task(&app, std::move(core).value()));
}

void on_menu_event(AppHandle& app, const std::string& id) {
  if (id == kToggleItem) {
    on_toggle(app);
  } else if (id == kShowItem) {
    shell::show_main_window(app);
  } else if (id == kQuitItem) {
    shell::request_quit(app);
  }
}

}  // namespace kestrun_broadcaster_app::tray
