// The real tray in this test process: the window and the AppIndicator icon on
// a desktop of the test's own, a fake tray host on its session bus, a fake
// core behind the shell. The test talks to the icon as a host does, over
// D-Bus, from a thread of its own while this thread runs the main loop.

#include "window/gtk_app.hpp"

#include "ipc/dispatcher.hpp"
#include "ipc/invocation.hpp"
#include "shell/events.hpp"
#include "main/setup.hpp"
#include "shell/forwarders.hpp"
#include "shell/main_window.hpp"
#include "shell/shell.hpp"
#include "tray/host_watch.hpp"
#include "tray/indicator.hpp"
#include "tray/tray.hpp"

#include "json/value.hpp"
#include "support/display.hpp"
#include "support/fake_broadcaster.hpp"
#include "support/test_support.hpp"
#include "support/tray_watcher.hpp"
#include "window_support/window_support.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

namespace {

namespace kb = kestrun_broadcaster_core;
namespace app = kestrun_broadcaster_app;
using namespace std::chrono_literals;
using kb::api::Role;
using kb::api::Snapshot;

// Counts every call the tray makes into the back end's icon.
class SeamIcon final : public app::tray::TrayIcon {
public:
  // Shares the counter with the test, so calls can be counted after the tray has taken ownership
  // of the icon. Each setter counts first and then forwards, so a call that fails in the real icon
  // is counted too.
  SeamIcon(std::shared_ptr<app::tray::TrayIcon> real, std::shared_ptr<std::atomic<int>> calls)
      : real_(std::move(real)), calls_(std::move(calls)) {}
  kb::util::Result<void, std::string> set_picture(app::tray::Picture p) override {
    calls_->fetch_add(1);
    return real_->set_picture(p);
  }
  kb::util::Result<void, std::string> set_tooltip(const std::string& t) override {
    calls_->fetch_add(1);
    return real_->set_tooltip(t);
  }
  kb::util::Result<void, std::string> set_item_text(std::string_view id, const std::string& t) override {
    calls_->fetch_add(1);
    return real_->set_item_text(id, t);
  }
  kb::util::Result<void, std::string> set_item_enabled(std::string_view id, bool on) override {
    calls_->fetch_add(1);
    return real_->set_item_enabled(id, on);
  }

private:
  std::shared_ptr<app::tray::TrayIcon> real_;
  std::shared_ptr<std::atomic<int>> calls_;
};

// Wraps the real indicator back end, so the tray runs against the real icon while the test can
// still tell how often it was touched.
class SeamBackend final : public app::tray::TrayBackend {
public:
  explicit SeamBackend(std::shared_ptr<std::atomic<int>> calls) : calls_(std::move(calls)) {}
  kb::util::Result<std::shared_ptr<app::tray::TrayIcon>, std::string> build(const app::tray::TrayLayout& layout,
                                                                            app::tray::TrayEvents events) override {
    auto icon = real_->build(layout, std::move(events));
    // A failed build is passed on unchanged, so the tray sees the real back end's own error text.
    if (!icon) return icon;
    return std::shared_ptr<app::tray::TrayIcon>(std::make_shared<SeamIcon>(std::move(icon).value(), calls_));
  }

private:
  std::shared_ptr<app::tray::TrayBackend> real_ = app::tray::indicator_backend();
  std::shared_ptr<std::atomic<int>> calls_;
};

// Pumps the main loop on the calling thread until the predicate holds and gives whether it did.
// The limit is a give-up for a broken run, not an expected duration.
template <typename Pred>
bool spin_for(Pred done, std::chrono::milliseconds limit = 60s) {
  return kb_window_test::pump_until(done, limit);
}

// Runs the main loop for a while: a polling pace, never the proof that
// something has happened.
void settle(std::chrono::milliseconds d) { spin_for([] { return false; }, d); }

// Runs `f` on a thread of its own while this one runs the main loop.
template <typename F>
auto off_main(F f) -> decltype(f()) {
  // The icon needs this thread's main loop to answer. A blocking D-Bus call made here would wait
  // for a reply that the blocked loop could not send, so the call moves to another thread and the
  // loop keeps turning until its future is ready.
  auto future = std::async(std::launch::async, std::move(f));
  spin_for([&] { return future.wait_for(0ms) == std::future_status::ready; }, 60s);
  // Hands over the result and rethrows here whatever the other thread threw, so a D-Bus failure
  // ends the test that made the call.
  return future.get();
}

// Everything the tests of this file share: one desktop, one window, one icon and one fake core in
// a process. State left by one test is seen by the next, so tests publish the snapshot they need
// before they look.
struct TrayWorld {
  std::unique_ptr<kb_test::DisplaySession> desktop;
  std::unique_ptr<kb_test::FakeTrayWatcher> host;
  std::unique_ptr<app::window::GtkApp> window;
  std::shared_ptr<app::shell::Shell> shell;
  kb_test::FakeBroadcaster core;
  // Held by the world and by the icon wrapper alike; it counts setter calls and not reads, so
  // reading the title or the menu over D-Bus leaves it alone.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<kb_test::TrayItemClient> item;
  // As the host saw the icon before the first snapshot.
  std::string title_at_creation;
  std::vector<kb_test::MenuNode> menu_at_creation;
};

std::optional<std::string> run_in(WebKitWebView* view, const std::string& body);

// Builds the shared world on first use and returns the same one afterwards. It is kept through a
// raw pointer and not destroyed at exit, so no teardown of GTK or the bus runs among the static
// destructors. A setup step that fails throws, which fails the calling test.
TrayWorld& world() {
  static TrayWorld* w = [] {
    auto* t = new TrayWorld;
    t->desktop = std::make_unique<kb_test::DisplaySession>();
    // The variables must be in place before GTK starts, since it picks its display and session bus
    // from them. Home, data, cache, config and runtime folders are moved too, so the test does not
    // touch those of the user running it.
    setenv("DISPLAY", t->desktop->display().c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", t->desktop->bus_address().c_str(), 1);
    setenv("HOME", t->desktop->home().c_str(), 1);
    setenv("XDG_DATA_HOME", t->desktop->data_home().c_str(), 1);
    setenv("XDG_CACHE_HOME", (t->desktop->home() / ".cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (t->desktop->home() / ".config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", t->desktop->dir().c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    // The host is on the bus before the tray is created, so the icon has something to register
    // with.
    t->host = std::make_unique<kb_test::FakeTrayWatcher>(t->desktop->bus_address());
    if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("GTK cannot open the test's display");
    auto created = app::window::GtkApp::create({});
    if (!created) throw std::runtime_error(created.error());
    t->window = std::move(created).value();
    t->shell = std::make_shared<app::shell::Shell>(kb::api::CoreOptions{});
    t->window->manage(t->shell);
    t->window->manage<app::tray::TrayBackend>(std::make_shared<SeamBackend>(t->calls));
    t->window->build_window();
    webkit_web_view_load_uri(t->window->view(), "about:blank");
    // The page must have finished loading before anything is put into it: a later navigation would
    // throw away the script state and the listeners installed below.
    spin_for([&] {
      const char* uri = webkit_web_view_get_uri(t->window->view());
      return !webkit_web_view_is_loading(t->window->view()) && uri && std::string(uri) == "about:blank";
    });

    auto tray = app::tray::create(*t->window);
    if (!tray) throw std::runtime_error("no tray: " + tray.error());
    app::tray::set_handles(*t->window, std::move(tray).value());
    // A zero wait only asks whether an item is there already. The waiting is left to spin_for,
    // because the registration itself needs the main loop to run.
    auto item = t->host->wait_for_item(0ms);
    spin_for([&] { return (item = t->host->wait_for_item(0ms)).has_value(); });
    if (!item) throw std::runtime_error("the icon never registered with the tray host");
    t->item = std::make_unique<kb_test::TrayItemClient>(t->desktop->bus_address(), *item);
    // Title and menu are read before a core is stored or forwarders run, so they show what
    // creation alone produced. Later tests could no longer see this, as the first snapshot
    // replaces it.
    t->title_at_creation = off_main([&] { return t->item->text_property("Title"); });
    t->menu_at_creation = off_main([&] { return t->item->menu(); });

    app::tray::watch_tray_host(*t->window, false);
    Snapshot first;
    first.mode = kb::api::Mode::Kestrun;
    first.logged_in = true;
    // The tests drive both sides of the fake: the state the toggle asks for when clicked and the
    // stream the forwarders follow. They are set to the same snapshot so that the two agree.
    t->core.set_snapshot(first);
    t->core.publish_snapshot(first);
    t->shell->core.store(std::unique_ptr<kb::core::BroadcasterApi>(t->core.clone()));
    // The tray's reader is registered before the forwarders start, so the first snapshot they
    // deliver already has it as a receiver.
    app::main::register_snapshot_readers(*t->window);
    app::shell::spawn_forwarders(*t->window);
    // Closing the window hides it only when a host is known, so the world is not handed out until
    // the watch has found the fake one.
    spin_for([&] { return t->shell->tray_host_available.load(); });
    // Each listen is awaited, so "ok" comes back only once all four names are heard. Object
    // payloads are stored as JSON text and others as plain strings: a null payload is kept as
    // "request-stop null", a mark as "test-mark 1".
    if (run_in(t->window->view(),
               "window.__seen = []; for (const n of ['snapshot', 'shell-error', 'request-stop', 'test-mark']) "
               "await window.__KESTRUN_IPC__.listen(n, e => window.__seen.push(n + ' ' + "
               "(e.payload && typeof e.payload === 'object' ? JSON.stringify(e.payload) : e.payload))); "
               "return 'ok';") != "ok") {
      throw std::runtime_error("cannot listen for events in the view");
    }
    return t;
  }();
  return *w;
}

std::optional<std::string> run_in(WebKitWebView* view, const std::string& body) {
  return kb_window_test::run_js(view, body, 60s);
}

// The events the view has received since the last call, "name payload" each.
std::vector<std::string> take_events() {
  // Reading and emptying the list happen in one script, so an event cannot arrive between the two
  // and be lost. Line breaks inside an object payload are escaped by JSON.stringify, which leaves
  // the newline free to separate events.
  auto text = run_in(world().window->view(), "const s = window.__seen.join('\\n'); window.__seen = []; return s;");
  std::vector<std::string> out;
  // A failed script and an empty list both give no events; without this the split below would turn
  // empty text into one empty event.
  if (!text || text->empty()) return out;
  std::size_t start = 0;
  for (;;) {
    auto end = text->find('\n', start);
    // For "a 1\nb 2" the first cut is at 3 and gives "a 1", then start is 4. The last search finds
    // nothing, and substr shortens the oversized length to the end of the text, giving "b 2".
    out.push_back(text->substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Every event sent to the view before this call, "name payload" each: a mark
// sent behind them comes back after them, as events arrive in the order sent.
std::vector<std::string> events_so_far() {
  // The number grows with every call, so a late mark from an earlier call cannot be taken for this
  // one's.
  static int marks = 0;
  const std::string mark = "test-mark " + std::to_string(++marks);
  std::vector<std::string> got;
  if (!app::shell::emit_event(*world().window, "test-mark", std::to_string(marks))) {
    ADD_FAILURE() << "the mark was not sent";
    return got;
  }
  // Each poll empties the page's list, so the events are gathered in got across polls instead of
  // being looked at one batch at a time.
  const bool back = spin_for([&] {
    for (auto& e : take_events()) got.push_back(std::move(e));
    return std::find(got.begin(), got.end(), mark) != got.end();
  });
  EXPECT_TRUE(back) << "the mark did not come back";
  // Drops the marks by prefix, including older ones, so callers see only events that the program
  // sent.
  std::erase_if(got, [](const std::string& e) { return e.rfind("test-mark ", 0) == 0; });
  return got;
}

// The events the view receives until `enough` holds of them, and then those
// sent before a last mark.
std::vector<std::string> events_until(const std::function<bool(const std::vector<std::string>&)>& enough) {
  std::vector<std::string> got;
  // The condition is judged on everything received so far, not on the last batch, so it may depend
  // on events that came in different rounds.
  const bool seen = spin_for([&] {
    for (auto& e : events_so_far()) got.push_back(std::move(e));
    return enough(got);
  });
  std::string had;
  for (const auto& e : got) had += "\n  " + e;
  EXPECT_TRUE(seen) << "the view did not receive what was expected; it had:" << had;
  // One more round after the condition holds picks up a duplicate sent right behind the expected
  // event; without it a check for exactly one could pass too early.
  for (auto& e : events_so_far()) got.push_back(std::move(e));
  return got;
}

std::size_t count_named(const std::vector<std::string>& events, const std::string& name) {
  std::size_t n = 0;
  for (const auto& e : events) {
    // The added space ends the name, so "snapshot" does not count an event whose name merely
    // begins with it.
    if (e.rfind(name + " ", 0) == 0) ++n;
  }
  return n;
}

std::string title() {
  return off_main([] { return world().item->text_property("Title"); });
}
std::vector<kb_test::MenuNode> menu() {
  return off_main([] { return world().item->menu(); });
}
// The title changes some time after a publish, so it is read over D-Bus again and again for up to
// ten seconds. On failure the last title seen is reported along with the expected one.
bool title_becomes(const std::string& expected) {
  std::string seen;
  const auto due = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < due) {
    seen = title();
    if (seen == expected) return true;
    settle(20ms);  // polling pace
  }
  ADD_FAILURE() << "the title stayed \"" << seen << "\", not \"" << expected << "\"";
  return false;
}

// Sets both the snapshot the core answers with and the one it streams. With only the stream
// changed, a click on the toggle could act on an older role than the one the icon shows.
void publish(const Snapshot& s) {
  world().core.set_snapshot(s);
  world().core.publish_snapshot(s);
}

Snapshot kestrun(Role role) {
  Snapshot s;
  s.mode = kb::api::Mode::Kestrun;
  s.logged_in = true;
  s.role = role;
  return s;
}

// GTK counts a minimised window as visible, so the iconified state is checked as well. A window
// not yet realised has no GdkWindow and counts as not shown.
bool window_shown() {
  GtkWidget* w = world().window->window();
  if (!gtk_widget_get_visible(w)) return false;
  GdkWindow* gdk = gtk_widget_get_window(w);
  return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) == 0;
}

void hide_window() {
  gtk_widget_hide(world().window->window());
  // Hiding the widget directly bypasses the shell, so the shell is told by hand. Snapshots go to
  // the page only while the window counts as visible, and the drain that follows lets the next
  // count start from zero.
  app::shell::set_window_visible(*world().window, false);
  (void)events_so_far();
}

// Gives -1 when no entry has the label, which a test uses to prove that an old label is gone.
int index_of(const std::vector<kb_test::MenuNode>& nodes, const std::string& label) {
  for (const auto& n : nodes) {
    if (n.label == label) return n.id;
  }
  return -1;
}

TEST(TrayIndicator, TheIconRegistersWithTheLoggedOutTitleAndTheMenuInOrder) {
  auto& w = world();
  // Taken from the copy made during setup, since by now the first snapshot has reached the icon.
  EXPECT_EQ(w.title_at_creation, "Kestrun Broadcaster · Not logged in");
  const auto& m = w.menu_at_creation;
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].label, "Show");
  EXPECT_TRUE(m[0].enabled);
  EXPECT_EQ(m[1].label, "Go on air");
  EXPECT_FALSE(m[1].enabled);
  EXPECT_EQ(m[2].type, "separator");
  EXPECT_EQ(m[3].label, "Quit");
  EXPECT_TRUE(m[3].enabled);
  EXPECT_EQ(off_main([&] { return w.item->text_property("Id"); }), "main");
}

TEST(TrayIndicator, TheTitleFollowsTheSnapshotsAndThePictureOnlyTheRole) {
  auto& w = world();
  const kb::api::RadioRef radio{"rk", "Radio K"};
  struct Row {
    Snapshot s;
    std::string title;
  };
  Snapshot standalone;
  standalone.mode = kb::api::Mode::Standalone;
  standalone.radio = radio;
  // The rows build on one another by copying. The blocked one keeps sending set to true, so its
  // title shows that a reason for not sending wins over sending; the stand-alone ones carry a
  // radio that their titles leave out.
  Snapshot stopped = standalone;
  stopped.local_stop = true;
  Snapshot connecting = kestrun(Role::OnAir);
  connecting.radio = radio;
  Snapshot sending = connecting;
  sending.sending = true;
  Snapshot blocked = sending;
  blocked.not_sending_reason = kb::api::Blocker::NoStreams;
  Snapshot logged_out;
  logged_out.mode = kb::api::Mode::Kestrun;
  const std::vector<Row> rows = {
      {logged_out, "Kestrun Broadcaster · Not logged in"},
      {standalone, "Kestrun Broadcaster · Standby"},
      {stopped, "Kestrun Broadcaster · Stopped locally"},
      {connecting, "Kestrun Broadcaster · On air, connecting · Radio K"},
      {sending, "Kestrun Broadcaster · On air · Radio K"},
      {blocked, "Kestrun Broadcaster · On air, can't broadcast · Radio K"},
      {kestrun(Role::Standby), "Kestrun Broadcaster · Standby"},
  };
  std::vector<std::string> icons;
  for (const auto& row : rows) {
    publish(row.s);
    EXPECT_TRUE(title_becomes(row.title));
    // The tray sets the picture before the tooltip, so once the expected title is there the icon
    // name belongs to the same snapshot.
    icons.push_back(off_main([&] { return w.item->text_property("IconName"); }));
  }
  // Standby, standby, standby, on air, on air, on air, standby.
  for (std::size_t i : {1u, 2u, 6u}) EXPECT_EQ(icons[i], icons[0]) << i;
  // Rows 3 to 5 are on air with three different titles, yet must share one picture.
  for (std::size_t i : {4u, 5u}) EXPECT_EQ(icons[i], icons[3]) << i;
  // Without this a picture that never changed would pass both loops.
  EXPECT_NE(icons[3], icons[0]);
  EXPECT_NE(icons[0].find("standby.png"), std::string::npos) << icons[0];
  // The pictures sit in a private folder of the user's runtime directory.
  const std::filesystem::path folder = std::filesystem::path(icons[0]).parent_path();
  EXPECT_EQ(folder.parent_path(), w.desktop->dir());
  // Read, write and enter for the owner and nothing for anyone else.
  EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);
  EXPECT_TRUE(std::filesystem::exists(icons[3])) << icons[3];

  // The same snapshot again, or one that differs only where the tray does not
  // look. With the window shown, the page hears of every snapshot taken, after
  // the tray has been given it.
  app::shell::show_main_window(*w.window);
  ASSERT_TRUE(spin_for(window_shown));
  (void)events_so_far();
  // Taken only after the window is shown and its events are drained. The last row left the tray on
  // standby, so neither publish below changes anything it displays.
  const int before = w.calls->load();
  Snapshot again = kestrun(Role::Standby);
  again.gain_db = -3.0f;
  again.device_name = "elsewhere";
  publish(kestrun(Role::Standby));
  (void)events_until([](const std::vector<std::string>& got) { return count_named(got, "snapshot") == 1; });
  // The changed device name serves as a tag: finding "elsewhere" in a payload proves that this
  // snapshot arrived and not the one before it.
  publish(again);
  (void)events_until([](const std::vector<std::string>& got) {
    return std::any_of(got.begin(), got.end(), [](const std::string& e) {
      return e.rfind("snapshot ", 0) == 0 && e.find("elsewhere") != std::string::npos;
    });
  });
  // Both snapshots have been through the tray by now, so an unchanged counter means that they were
  // compared and dropped before reaching the icon.
  EXPECT_EQ(w.calls->load(), before);
}

TEST(TrayIndicator, TheMenusEntriesActAsTheirIdsSay) {
  auto& w = world();
  publish(kestrun(Role::Standby));
  ASSERT_TRUE(title_becomes("Kestrun Broadcaster · Standby"));
  auto nodes = menu();
  ASSERT_EQ(nodes.size(), 4u);
  EXPECT_EQ(nodes[1].label, "Go on air");
  EXPECT_TRUE(nodes[1].enabled);

  // Show: the window comes with one snapshot.
  hide_window();
  off_main([&] { w.item->click(nodes[0].id); });
  ASSERT_TRUE(spin_for(window_shown));
  auto got = events_so_far();
  // hide_window drained the list, so this one snapshot can only come from showing the window.
  EXPECT_EQ(count_named(got, "snapshot"), 1u);

  // The toggle on standby with a failing go-on-air.
  hide_window();
  // The capture has to exist before the click, as the warning is written in the course of it.
  kb_test::CapturedLog log;
  const auto error = kb::api::CoreError::storage("the disk is full");
  w.core.fail("go_on_air", error);
  off_main([&] { w.item->click(nodes[1].id); });
  ASSERT_TRUE(spin_for([&] { return log.contains("go on air from the tray failed: ", "warning"); }));
  ASSERT_TRUE(spin_for(window_shown));
  got = events_until([](const std::vector<std::string>& seen) { return count_named(seen, "shell-error") > 0; });
  ASSERT_EQ(count_named(got, "shell-error"), 1u);
  for (const auto& e : got) {
    if (e.rfind("shell-error ", 0) == 0) {
      EXPECT_NE(e.find(R"("code":"storage")"), std::string::npos) << e;
      EXPECT_NE(e.find("the disk is full"), std::string::npos) << e;
    }
  }
  // The fake core is shared by the tests of this process, so the failure set above is taken back.
  w.core.succeed("go_on_air");

  // The toggle on air asks the page to stop, after showing the window.
  publish(kestrun(Role::OnAir));
  ASSERT_TRUE(title_becomes("Kestrun Broadcaster · On air, connecting"));
  // Read again because the toggle's label has changed with the role.
  nodes = menu();
  EXPECT_EQ(nodes[1].label, "Stop");
  hide_window();
  off_main([&] { w.item->click(nodes[1].id); });
  ASSERT_TRUE(spin_for(window_shown));
  got = events_until([](const std::vector<std::string>& seen) { return count_named(seen, "request-stop") > 0; });
  ASSERT_EQ(count_named(got, "request-stop"), 1u);
  EXPECT_NE(std::find(got.begin(), got.end(), "request-stop null"), got.end());
  // On air the tray leaves stopping to the page and does not call the core itself.
  EXPECT_TRUE(w.core.calls_of("local_stop").empty());

  // A middle click on the icon shows the window too.
  hide_window();
  off_main([&] { w.item->secondary_activate(); });
  EXPECT_TRUE(spin_for(window_shown));
  // Puts the shared core back on standby for whichever test runs next.
  publish(kestrun(Role::Standby));
}

TEST(TrayIndicator, LabelsInAnotherLanguageReachTheMenuAndTheTitleAtOnce) {
  auto& w = world();
  publish(kestrun(Role::Standby));
  ASSERT_TRUE(title_becomes("Kestrun Broadcaster · Standby"));
  auto parsed = kb::json::parse(R"({"labels":{"show":"Mostra","goOnAir":"Posa en antena","stop":"Atura",)"
                                R"("quit":"Surt","tooltipStandby":"En espera"}})");
  ASSERT_TRUE(parsed);
  // Filled in by the reply, which runs on the main thread. The loop therefore has to be pumped
  // after dispatching before the answer can be read, and the variable has to outlive that wait.
  std::optional<app::ipc::Answer> answer;
  app::ipc::Invocation call{"set_shell_labels", parsed.value().root(),
                            app::ipc::Reply(w.window->main_thread(), [&](app::ipc::Answer a) { answer = a; })};
  ASSERT_TRUE(app::ipc::command_dispatcher(*w.window, call));
  ASSERT_TRUE(spin_for([&] { return answer.has_value(); }));
  EXPECT_TRUE(answer->ok) << answer->text;
  // No new snapshot is published here: relabelling alone has to redraw the title from the standby
  // state already held.
  EXPECT_TRUE(title_becomes("Kestrun Broadcaster · En espera"));
  auto nodes = menu();
  ASSERT_EQ(nodes.size(), 4u);
  EXPECT_EQ(nodes[0].label, "Mostra");
  EXPECT_EQ(nodes[1].label, "Posa en antena");
  EXPECT_EQ(nodes[3].label, "Surt");
  EXPECT_EQ(index_of(nodes, "Show"), -1);
}

TEST(TrayIndicator, WithAnIconAndAHostAClosedWindowHidesAndShowComesBackWithOneSnapshot) {
  auto& w = world();
  ASSERT_TRUE(w.shell->tray_host_available.load());
  app::shell::show_main_window(*w.window);
  ASSERT_TRUE(spin_for(window_shown));
  (void)events_so_far();
  // Asks for the close as a window manager would, so the program's own handler decides what
  // happens. The request is handled in the main loop, hence the wait.
  gtk_window_close(GTK_WINDOW(w.window->window()));
  ASSERT_TRUE(spin_for([&] { return !gtk_widget_get_visible(w.window->window()); }));
  EXPECT_FALSE(w.shell->window_visible.load());
  GdkWindow* gdk = gtk_widget_get_window(w.window->window());
  // The window must be hidden and not minimised, which is what closing does when there is no icon
  // to bring it back.
  EXPECT_TRUE(!gdk || (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) == 0);

  // A change the tray shows: once the icon has it, the snapshot has been taken.
  Snapshot changed = kestrun(Role::OnAir);
  changed.gain_db = 4.0f;
  publish(changed);
  ASSERT_TRUE(title_becomes("Kestrun Broadcaster · On air, connecting"));
  // The icon's new title proves that the snapshot was taken, so zero here means it was held back
  // from the hidden page and is not merely late.
  EXPECT_EQ(count_named(events_so_far(), "snapshot"), 0u);

  auto nodes = menu();
  off_main([&] { w.item->click(nodes[0].id); });
  ASSERT_TRUE(spin_for(window_shown));
  // The page missed the on-air snapshot while hidden and is brought up to date by a single one.
  EXPECT_EQ(count_named(events_so_far(), "snapshot"), 1u);
}

TEST(TrayIndicator, TheAppFactsSayATrayIsAvailableWithAnIconAndAHost) {
  auto& w = world();
  ASSERT_TRUE(w.shell->tray_host_available.load());
  std::optional<app::ipc::Answer> answer;
  app::ipc::Invocation call{"get_app_info", kb::json::Value(),
                            app::ipc::Reply(w.window->main_thread(), [&](app::ipc::Answer a) { answer = a; })};
  ASSERT_TRUE(app::ipc::command_dispatcher(*w.window, call));
  ASSERT_TRUE(spin_for([&] { return answer.has_value(); }));
  ASSERT_TRUE(answer->ok) << answer->text;
  EXPECT_NE(answer->text.find("\"trayAvailable\":true"), std::string::npos) << answer->text;
}

}  // namespace
