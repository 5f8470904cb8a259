// The bridge as the page sees it: the real window and web view in this test
// process, on a desktop of the test's own, driven through JavaScript calls.

#include "window/gtk_app.hpp"

#include "shell/events.hpp"
#include "shell/shell.hpp"

#include "window_support/window_support.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace {

namespace kb = kestrun_broadcaster_core;
namespace app = kestrun_broadcaster_app;
using namespace std::chrono_literals;

// One desktop, one toolkit and one window per process: GTK is initialised
// once, and a scheme is registered once with WebKit's default context.
struct PageWorld {
  std::unique_ptr<app::window::GtkApp> window;
};

PageWorld& page_world() {
  static PageWorld world = [] {
    PageWorld w;
    kb_window_test::gtk_desktop();
    // Nothing leaves the machine: no release check against the release site.
    setenv("KESTRUN_BROADCASTER_RELEASE_URL", "off", 1);
    auto created = app::window::GtkApp::create({});
    if (!created) throw std::runtime_error(created.error());
    w.window = std::move(created).value();
    w.window->manage(std::make_shared<app::shell::Shell>(kb::api::CoreOptions{}));
    w.window->build_window();
    return w;
  }();
  return world;
}

// Iterates the main loop until `done` or the limit.
template <typename Pred>
bool spin_until(Pred done, std::chrono::milliseconds limit = 60s) {
  return kb_window_test::pump_until(done, limit);
}

// Runs `body` as an async function in the page and gives its string result.
std::optional<std::string> call_in_page(const std::string& body) {
  return kb_window_test::run_js(page_world().window->view(), body, 60s);
}

void load(const char* uri) {
  WebKitWebView* view = page_world().window->view();
  webkit_web_view_load_uri(view, uri);
  ASSERT_TRUE(spin_until([&] {
    return !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view) &&
           std::string(webkit_web_view_get_uri(view)).rfind(uri, 0) == 0;
  }));
}

std::string invoke_js(const std::string& command) {
  return "return await window.__KESTRUN_IPC__.invoke('" + command +
         "', {}).then(v => 'ok:' + JSON.stringify(v), e => 'err:' + (typeof e) + ':' + e);";
}

TEST(ShellPage, OurPageGetsTheCommandsAnswered) {
  load("kestrun://localhost/");
  EXPECT_EQ(call_in_page(invoke_js("get_snapshot")),
            R"(err:string:{"code":"core_unavailable","detail":"the audio core is still starting"})");
  EXPECT_EQ(call_in_page(invoke_js("no_such_command")), "err:string:Command no_such_command not found");
  // Served through the window's desktop: the release check, turned off here.
  EXPECT_EQ(call_in_page(invoke_js("check_release")),
            R"(err:string:{"code":"update_check_failed","detail":"release check is off"})");
  // The object cannot be replaced by the page.
  EXPECT_EQ(call_in_page("try { window.__KESTRUN_IPC__ = 1; } catch (e) {} "
                         "return typeof window.__KESTRUN_IPC__.invoke;"),
            "function");
}

TEST(ShellPage, OnAboutBlankTheObjectExistsAndEveryCommandIsRefused) {
  load("about:blank");
  EXPECT_EQ(call_in_page("return typeof window.__KESTRUN_IPC__;"), "object");
  for (const char* command : {"get_snapshot", "set_gain_db", "no_such_command"}) {
    auto got = call_in_page(invoke_js(command));
    ASSERT_TRUE(got) << command;
    EXPECT_EQ(got->rfind("err:string:commands are refused", 0), 0u) << *got;
  }
}

TEST(ShellPage, NavigationOffTheSchemeIsRefused) {
  load("kestrun://localhost/");
  for (const char* target : {"http://127.0.0.1:9/", "file:///etc/hostname", "kestrun://elsewhere/"}) {
    (void)call_in_page(std::string("location.href = '") + target + "'; return 'ok';");
    // Some of these the web process stops before the view is asked, so no
    // event tells that the attempt is over: nothing may leave the page in this
    // time, and the wait proves nothing by itself.
    spin_until([] { return false; }, 500ms);
    EXPECT_EQ(std::string(webkit_web_view_get_uri(page_world().window->view())).rfind("kestrun://localhost/", 0), 0u)
        << target;
  }
  EXPECT_EQ(call_in_page("return window.open('kestrun://localhost/') === null ? 'none' : 'opened';"), "none");
}

TEST(ShellPage, EventsArriveIntactAndBadNamesReachNothing) {
  load("kestrun://localhost/");
  ASSERT_EQ(call_in_page("window.__got = []; await window.__KESTRUN_IPC__.listen('shell-error', "
                         "e => window.__got.push(e.payload)); return 'ok';"),
            "ok");
  // Quotes, a closing script tag and U+2028 pass as data, never as source.
  const std::string tricky = "a \"quoted\" </script> \xE2\x80\xA8 line";
  auto& handle = *page_world().window;
  ASSERT_TRUE(app::shell::emit_event(handle, "shell-error", "\"a \\\"quoted\\\" </script> \\u2028 line\""));
  EXPECT_FALSE(app::shell::emit_event(handle, "shell error", "\"nope\""));
  EXPECT_FALSE(app::shell::emit_event(handle, "", "\"nope\""));
  // Events arrive in the order sent: the last one is behind anything the bad names sent.
  ASSERT_TRUE(app::shell::emit_event(handle, "shell-error", "\"last\""));
  ASSERT_TRUE(spin_until([&] { return call_in_page("return String(window.__got.length);") == "2"; }, 60s));
  EXPECT_EQ(call_in_page("return window.__got[0];"), tricky);
  EXPECT_EQ(call_in_page("return window.__got[1];"), "last");
}

}  // namespace
