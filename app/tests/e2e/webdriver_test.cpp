// The program as a user meets it, driven by WebKit's WebDriver
// (WebKitWebDriver launches it with "--automation") on a desktop of the
// test's own. The whole test runs in a network namespace of its own with
// loopback alone (ctest starts it through `unshare --net`), so the program
// cannot reach anything but this machine.

#include "support/child_process.hpp"
#include "support/display.hpp"
#include "support/fake_backend.hpp"
#include "support/icecast_server.hpp"
#include "support/loopback.hpp"
#include "support/tray_watcher.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

const fs::path kResults = fs::path(KB_SOURCE_DIR) / "app" / "test-results";

std::string base64_decode(const std::string& in) {
  static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -8;
  for (unsigned char c : in) {
    const auto pos = chars.find(static_cast<char>(c));
    if (pos == std::string::npos) break;
    val = (val << 6) + static_cast<int>(pos);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

class E2eSession : public ::testing::Test {
protected:
  void SetUp() override {
    port_ = kb_test::free_port();
    kb_test::ChildProcess::Options o;
    std::map<std::string, std::optional<std::string>> vars = {
        {"KESTRUN_BACKEND_URL", "http://127.0.0.1:" + std::to_string(kb_test::free_port())},
        {"KESTRUN_BROADCASTER_DEV_INPUTS", "1"},
        // The consent screen is a test of its own.
        {"PULSE_SERVER", (desktop_.dir() / "no-pulse").string()}};
    for (const auto& [k, v] : app_vars_) vars[k] = v;
    o.env = desktop_.env(vars);
    o.output = desktop_.dir() / "webdriver.log";
    driver_ = std::make_unique<kb_test::ChildProcess>(
        std::vector<std::string>{kb_test::find_program("WebKitWebDriver").string(), "--port=" + std::to_string(port_)},
        std::move(o));
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_read_timeout(60, 0);
    const auto due = std::chrono::steady_clock::now() + 20s;
    while (!client_->Get("/status")) {
      ASSERT_LT(std::chrono::steady_clock::now(), due) << "WebKitWebDriver did not answer";
      std::this_thread::sleep_for(50ms);  // polling pace; the loop ends on an answer
    }
    open_session();
  }
  // Launches the program under a new session.
  void open_session() {
    json caps = {{"capabilities",
                  {{"alwaysMatch",
                    {{"webkitgtk:browserOptions",
                      {{"binary", std::string(KB_BUILD_DIR) + "/app/kestrun-broadcaster-app"},
                       {"args", json::array({"--automation"})}}}}}}}};
    json created = post("/session", caps);
    ASSERT_TRUE(created["value"].contains("sessionId")) << created.dump();
    session_ = "/session/" + created["value"]["sessionId"].get<std::string>();
  }
  void TearDown() override {
    if (!session_.empty()) (void)client_->Delete(session_);
    driver_.reset();
  }

  json post(const std::string& path, const json& body) {
    auto r = client_->Post(path, body.dump(), "application/json");
    if (!r) return json{{"value", {{"error", "no answer"}}}};
    return json::parse(r->body, nullptr, false);
  }
  json get(const std::string& path) {
    auto r = client_->Get(path);
    if (!r) return json{{"value", {{"error", "no answer"}}}};
    return json::parse(r->body, nullptr, false);
  }
  json script(const std::string& body, json args = json::array()) {
    return post(session_ + "/execute/sync", {{"script", body}, {"args", std::move(args)}})["value"];
  }
  // Waits until `body` gives true.
  bool wait_true(const std::string& body, std::chrono::milliseconds limit = 20s, json args = json::array()) {
    const auto due = std::chrono::steady_clock::now() + limit;
    while (script(body, args) != true) {
      if (std::chrono::steady_clock::now() > due) return false;
      std::this_thread::sleep_for(100ms);  // polling pace; each look is a round trip to the page
    }
    return true;
  }
  bool page_has(const std::string& text, std::chrono::milliseconds limit = 20s) {
    return wait_true("return document.body.textContent.includes(arguments[0]);", limit, json::array({text}));
  }
  // As a user types and clicks: React sees the same events.
  std::string fill(const std::string& label, const std::string& value) {
    return script(R"JS(
      const el = [...document.querySelectorAll('input,select,textarea')]
        .find(e => e.labels && e.labels[0] && e.labels[0].innerText.trim().startsWith(arguments[0]));
      if (!el) return 'no field ' + arguments[0];
      const proto = el.tagName === 'SELECT' ? HTMLSelectElement.prototype
        : el.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
      Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, arguments[1]);
      el.dispatchEvent(new Event(el.tagName === 'SELECT' ? 'change' : 'input', { bubbles: true }));
      return 'ok';)JS",
                  json::array({label, value}))
        .get<std::string>();
  }
  std::string click(const std::string& text, const std::string& within = "document") {
    return script("const root = " + within + "; if (!root) return 'no container';"
                  "const b = [...root.querySelectorAll('button')].find(b => b.innerText.trim() === arguments[0] && !b.disabled);"
                  "if (!b) return 'no button ' + arguments[0]; b.click(); return 'ok';",
                  json::array({text}))
        .get<std::string>();
  }
  json async_script(const std::string& body) {
    return post(session_ + "/execute/async", {{"script", body}, {"args", json::array()}})["value"];
  }
  std::string url() { return get(session_ + "/url")["value"].get<std::string>(); }
  void screenshot(const std::string& name) {
    auto shot = get(session_ + "/screenshot")["value"];
    ASSERT_TRUE(shot.is_string());
    fs::create_directories(kResults);
    std::ofstream(kResults / name, std::ios::binary) << base64_decode(shot.get<std::string>());
  }
  std::string log() const {
    std::ifstream in(desktop_.data_home() / "com.kestrun.broadcaster" / "logs" / "broadcaster.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Ends the session, which quits the program, and waits for it to be gone.
  void close_session() {
    ASSERT_TRUE(client_->Delete(session_));
    session_.clear();
    const auto due = std::chrono::steady_clock::now() + 20s;
    while (log().find("shutting down the core") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), due) << log();
      std::this_thread::sleep_for(100ms);  // polling pace; the loop ends on the line
    }
  }

  // The program's environment beyond the fixture's own, set by a test's
  // fixture before the program starts.
  std::map<std::string, std::optional<std::string>> app_vars_;
  kb_test::DisplaySession desktop_;
  std::uint16_t port_ = 0;
  std::unique_ptr<kb_test::ChildProcess> driver_;
  std::unique_ptr<httplib::Client> client_;
  std::string session_;
};

TEST_F(E2eSession, TheRealPageLoadsInTheShellAndStaysInsideIt) {
  EXPECT_EQ(url().rfind("kestrun://localhost/", 0), 0u);
  EXPECT_EQ(script("return document.title;"), "Kestrun Broadcaster");
  // The page runs on the shell, never on the browser mock.
  EXPECT_EQ(script("return typeof window.__KESTRUN_IPC__;"), "object");
  // The first screen has drawn.
  const auto due = std::chrono::steady_clock::now() + 20s;
  while (script("return document.getElementById('root').innerText.length;") < 20) {
    ASSERT_LT(std::chrono::steady_clock::now(), due) << "the page drew nothing";
    std::this_thread::sleep_for(100ms);  // polling pace; the loop ends on the drawn screen
  }
  EXPECT_EQ(script("return performance.getEntriesByType('resource').filter(e => e.name.includes('/mock-')).length;"),
            0);
  // The fonts loaded; the screenshot itself paints with them.
  EXPECT_EQ(async_script("const done = arguments[arguments.length - 1];"
                         "document.fonts.ready.then(() => done('loaded'));"),
            "loaded");
  screenshot("first-screen.png");

  // A command outside the application's table fails.
  EXPECT_EQ(async_script("const done = arguments[arguments.length - 1];"
                         "window.__KESTRUN_IPC__.invoke('plugin:window|hide', {}).then(() => done('ran'), e => done(String(e)));"),
            "Command plugin:window|hide not found");
  // An added inline script does not run.
  EXPECT_EQ(script("const s = document.createElement('script'); s.textContent = 'window.__inline = 1';"
                   "document.body.appendChild(s); return typeof window.__inline;"),
            "undefined");
  // A fetch to another loopback port is blocked by the page's policy.
  EXPECT_EQ(async_script("const done = arguments[arguments.length - 1];"
                         "fetch('http://127.0.0.1:" + std::to_string(port_) + "/status').then(() => done('fetched'), () => done('blocked'));"),
            "blocked");
  // A navigation to another origin is refused; the page stays.
  (void)script("location.href = 'http://127.0.0.1:" + std::to_string(port_) + "/'; return 0;");
  EXPECT_TRUE(kb_test::eventually([&] { return log().find("navigation refused") != std::string::npos; }, 20s));
  EXPECT_EQ(url().rfind("kestrun://localhost/", 0), 0u);
  EXPECT_EQ(script("return typeof window.__KESTRUN_IPC__;"), "object");

  // Ending the session closes the view, which quits the program properly.
  ASSERT_TRUE(client_->Delete(session_));
  session_.clear();
  const auto end_due = std::chrono::steady_clock::now() + 20s;
  while (log().find("shutting down the core") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), end_due) << log();
    std::this_thread::sleep_for(100ms);  // polling pace; the loop ends on the line
  }
  EXPECT_NE(log().find("quit requested"), std::string::npos);
}

}  // namespace

namespace {

TEST_F(E2eSession, StandAloneOnAirWithTheTestToneToIcecast) {
  kb_test::IcecastServer::Options io;
  io.source_password = "e2e-Src-7731";
  kb_test::IcecastServer icecast(io);

  ASSERT_TRUE(page_has("How will you use Kestrun Broadcaster?"));
  ASSERT_EQ(script("for (const b of document.querySelectorAll('button')) if (b.innerText.includes('My own server')) "
                   "{ b.click(); return 'ok'; } return 'none';"),
            "ok");
  ASSERT_TRUE(page_has("Add a server"));
  ASSERT_TRUE(wait_true("return [...document.querySelectorAll('option')].some(o => o.value === 'kestrun:tone');"));
  ASSERT_EQ(fill("Input device", "kestrun:tone"), "ok");

  // A title that must stay data: quotes, a closing script tag, U+2028 (which
  // the core drops from a one-line text, so it comes back without it).
  const std::string typed = "Say \"hi\" </script> \xE2\x80\xA8 end";
  const std::string title = "Say \"hi\" </script>  end";
  ASSERT_EQ(fill("Manual title", typed), "ok");
  ASSERT_EQ(click("Set"), "ok");

  ASSERT_EQ(click("Add a server"), "ok");
  ASSERT_TRUE(page_has("Server address"));
  for (const auto& [label, value] : std::vector<std::pair<std::string, std::string>>{
           {"Server address", "127.0.0.1"},
           {"Port", std::to_string(icecast.plain_port())},
           {"Mount point", "/e2e"},
           {"Password", io.source_password},
           {"Name", "Loopback Icecast"}}) {
    ASSERT_EQ(fill(label, value), "ok") << label;
  }
  screenshot("profile-editor.png");
  ASSERT_EQ(click("Save"), "ok");
  ASSERT_TRUE(page_has("Loopback Icecast"));
  ASSERT_TRUE(wait_true("return ![...document.querySelectorAll('label')].some(l => l.innerText.trim() === 'Server address');"));
  ASSERT_EQ(click("Back"), "ok");
  ASSERT_TRUE(wait_true("return document.body.textContent.includes(arguments[0]);", 20s, json::array({title})))
      << "the title did not come back intact";

  ASSERT_TRUE(wait_true("const b = [...document.querySelectorAll('button')].find(b => b.innerText.trim() === 'Go on air');"
                        "return !!b && !b.disabled;"));
  ASSERT_EQ(click("Go on air"), "ok");
  ASSERT_TRUE(page_has("On air", 30s));
  // A listener decodes what the server relays.
  const std::string listen = "http://127.0.0.1:" + std::to_string(icecast.plain_port()) + "/e2e";
  kb_test::RunResult decoded;
  const auto due = std::chrono::steady_clock::now() + 30s;
  do {
    decoded = kb_test::run_program({"mpg123", "-q", "-n", "40", "-s", listen}, {}, std::nullopt, 20s);
  } while ((decoded.status != 0 || decoded.output.size() < 4096) && std::chrono::steady_clock::now() < due);
  EXPECT_EQ(decoded.status, 0);
  EXPECT_GE(decoded.output.size(), 4096u) << "no audio decoded from " << listen;
  screenshot("on-air.png");

  ASSERT_EQ(click("Stop"), "ok");
  ASSERT_TRUE(wait_true("return !!document.querySelector('[role=alertdialog]');"));
  screenshot("stop-confirm.png");
  ASSERT_EQ(click("Stop broadcasting", "document.querySelector('[role=alertdialog]')"), "ok");
  ASSERT_TRUE(wait_true("const b = [...document.querySelectorAll('button')].find(b => b.innerText.trim() === 'Go on air');"
                        "return !!b;",
                        20s));
  EXPECT_EQ(log().find(io.source_password), std::string::npos) << "the password reached the log";
}

}  // namespace

namespace {

// The window's own dialogs and settings, answered with the keyboard on the
// test's desktop as a user would.
class E2eDesktop : public E2eSession {
protected:
  bool choose_own_server() {
    if (!page_has("How will you use Kestrun Broadcaster?")) return false;
    return script("for (const b of document.querySelectorAll('button')) if (b.innerText.includes('My own server')) "
                  "{ b.click(); return 'ok'; } return 'none';") == "ok";
  }
  // The first window whose name matches, waiting up to `limit`; empty when none.
  std::string window_named(const std::string& pattern, std::chrono::seconds limit = 20s) {
    return desktop_.find_visible_window(pattern, limit);
  }
  bool keys_to(const std::string& id, const std::vector<std::string>& keys) { return desktop_.keys_to(id, keys); }
  // A first run choosing its own server, the development tone as input and
  // one Icecast server, then on air.
  void go_on_air_to(const kb_test::IcecastServer& icecast, const std::string& mount) {
    ASSERT_TRUE(choose_own_server());
    ASSERT_TRUE(page_has("Add a server"));
    ASSERT_TRUE(wait_true("return [...document.querySelectorAll('option')].some(o => o.value === 'kestrun:tone');"));
    ASSERT_EQ(fill("Input device", "kestrun:tone"), "ok");
    ASSERT_EQ(click("Add a server"), "ok");
    ASSERT_TRUE(page_has("Server address"));
    for (const auto& [label, value] : std::vector<std::pair<std::string, std::string>>{
             {"Server address", "127.0.0.1"},
             {"Port", std::to_string(icecast.plain_port())},
             {"Mount point", mount},
             {"Password", icecast.options().source_password},
             {"Name", "Loopback Icecast"}}) {
      ASSERT_EQ(fill(label, value), "ok") << label;
    }
    ASSERT_EQ(click("Save"), "ok");
    ASSERT_TRUE(page_has("Loopback Icecast"));
    ASSERT_TRUE(wait_true("return ![...document.querySelectorAll('label')].some(l => l.innerText.trim() === 'Server address');"));
    ASSERT_EQ(click("Back"), "ok");
    ASSERT_TRUE(wait_true("const b = [...document.querySelectorAll('button')].find(b => b.innerText.trim() === 'Go on air');"
                          "return !!b && !b.disabled;"));
    ASSERT_EQ(click("Go on air"), "ok");
    ASSERT_TRUE(page_has("On air", 30s));
  }
  void quit_from_page() {
    (void)script("window.__KESTRUN_IPC__.invoke('quit_app', {}); return 0;");
  }
  bool wait_log(const std::string& text, std::chrono::milliseconds limit = 20s) const {
    const auto due = std::chrono::steady_clock::now() + limit;
    while (log().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > due) return false;
      std::this_thread::sleep_for(100ms);  // polling pace; the loop ends on the line
    }
    return true;
  }
};

TEST_F(E2eDesktop, TheStartAtLoginSwitchWritesAndRemovesTheEntry) {
  const fs::path entry = desktop_.home() / ".config" / "autostart" / "com.kestrun.broadcaster.desktop";
  ASSERT_TRUE(choose_own_server());
  ASSERT_TRUE(wait_true("return !!document.querySelector('button[aria-label=\"Settings\"]');"));
  ASSERT_EQ(script("document.querySelector('button[aria-label=\"Settings\"]').click(); return 'ok';"), "ok");
  const std::string the_switch =
      "const l = [...document.querySelectorAll('label')].find(l => l.innerText.trim() === 'Start at login');"
      "const s = l && document.getElementById(l.htmlFor);";
  ASSERT_TRUE(wait_true(the_switch + "return !!s && !s.disabled;"));
  EXPECT_FALSE(fs::exists(entry));
  for (bool on : {true, false}) {
    ASSERT_EQ(script(the_switch + "s.click(); return 'ok';"), "ok");
    const auto due = std::chrono::steady_clock::now() + 10s;
    while (fs::exists(entry) != on) {
      ASSERT_LT(std::chrono::steady_clock::now(), due) << "the entry did not follow the switch to " << on;
      std::this_thread::sleep_for(100ms);  // polling pace; the loop ends on the file
    }
    EXPECT_TRUE(wait_true(the_switch + "return s.checked === arguments[0];", 10s, json::array({on})));
  }
  EXPECT_NE(log().find("start at login: true"), std::string::npos);
  EXPECT_NE(log().find("start at login: false"), std::string::npos);
}

TEST_F(E2eDesktop, QuittingOnAirAsksFirstAndOnlyTheConfirmationEndsTheBroadcast) {
  kb_test::IcecastServer::Options io;
  io.source_password = "e2e-Quit-4410";
  kb_test::IcecastServer icecast(io);
  ASSERT_NO_FATAL_FAILURE(go_on_air_to(icecast, "/quit"));
  // A listener's answer from the server: 200 while a source feeds the mount.
  const std::string mount = "http://127.0.0.1:" + std::to_string(icecast.plain_port()) + "/quit";
  const auto mount_status = [&] {
    auto r = kb_test::run_program({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "1", mount});
    return r.output.empty() ? 0 : std::stoi(r.output);
  };
  auto due = std::chrono::steady_clock::now() + 30s;
  while (mount_status() != 200) {
    ASSERT_LT(std::chrono::steady_clock::now(), due) << "the mount never carried the stream";
    std::this_thread::sleep_for(200ms);  // polling pace; the loop ends on a 200
  }

  // Cancelled: the station stays on air.
  quit_from_page();
  std::string dialog = window_named("^Quit while on air\\?$");
  ASSERT_FALSE(dialog.empty()) << "no confirmation";
  ASSERT_TRUE(keys_to(dialog, {"Escape"}));
  due = std::chrono::steady_clock::now() + 10s;
  while (desktop_.run({"xdotool", "search", "--onlyvisible", "--name", "^Quit while on air\\?$"}).status == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), due) << "the confirmation stayed";
    std::this_thread::sleep_for(100ms);  // polling pace; the loop ends when the dialog is gone
  }
  // The answer has been given. Nothing may happen in this time: a quit that
  // came of the cancel would be caught here; the wait proves nothing itself.
  std::this_thread::sleep_for(500ms);  // nothing may happen in this time
  EXPECT_EQ(log().find("quit requested"), std::string::npos);
  EXPECT_EQ(mount_status(), 200);

  // Asked again; the window closed meanwhile goes to the task bar, and the
  // confirmation still decides.
  quit_from_page();
  dialog = window_named("^Quit while on air\\?$");
  ASSERT_FALSE(dialog.empty()) << "no second confirmation";
  const std::string main_window = window_named("^Kestrun Broadcaster$");
  ASSERT_FALSE(main_window.empty());
  ASSERT_TRUE(keys_to(main_window, {"alt+F4"}));
  due = std::chrono::steady_clock::now() + 10s;
  while (desktop_.run({"xprop", "-id", main_window, "WM_STATE"}).output.find("Iconic") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), due) << "closing did not minimise the window";
    std::this_thread::sleep_for(100ms);  // polling pace; the loop ends on the iconic state
  }
  // The cancel button has the focus; the next one confirms.
  ASSERT_TRUE(keys_to(dialog, {"Tab", "Return"}));
  ASSERT_TRUE(wait_log("shutting down the core")) << log();
  const std::string said = log();
  const auto confirmed = said.find("warning kestrun_broadcaster_app::shell: quit confirmed while on air");
  const auto requested = said.find("quit requested");
  const auto down = said.find("shutting down the core");
  ASSERT_NE(confirmed, std::string::npos) << said;
  EXPECT_LT(confirmed, requested);
  EXPECT_LT(requested, down);
  due = std::chrono::steady_clock::now() + 20s;
  while (mount_status() == 200) {
    ASSERT_LT(std::chrono::steady_clock::now(), due) << "the mount was not freed";
    std::this_thread::sleep_for(200ms);  // polling pace; the loop ends when the mount is free
  }
}

// The program with its usage statistics available and its release check
// pointed at a loopback release site; https pages open in a test handler
// that writes down what it was given.
class E2eServices : public E2eSession {
protected:
  E2eServices() {
    app_vars_["KESTRUN_BROADCASTER_USAGE_STATS"] = std::nullopt;
    app_vars_["KESTRUN_BROADCASTER_RELEASE_URL"] = site_.url() + "/latest.json";
    site_.script("/latest.json",
                 {200, R"({"version":"0.5.0","url":{"en":"https://releases.kestrun.audio/en/download"}})"});
    const fs::path script = desktop_.dir() / "opener.sh";
    const fs::path opened = desktop_.dir() / "opened";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > " << opened.string() << ".tmp && mv " << opened.string()
                          << ".tmp " << opened.string() << "\n";
    fs::permissions(script, fs::perms::owner_all);
    const fs::path apps = desktop_.home() / ".local" / "share" / "applications";
    fs::create_directories(apps);
    std::ofstream(apps / "kbtest-opener.desktop") << "[Desktop Entry]\nType=Application\nName=Test opener\nExec="
                                                  << script.string() << " %u\nMimeType=x-scheme-handler/https;\n";
    fs::create_directories(desktop_.home() / ".config");
    std::ofstream(desktop_.home() / ".config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=kbtest-opener.desktop\n";
  }

  std::string opened() const {
    std::ifstream in(desktop_.dir() / "opened");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string usage_file() const {
    std::ifstream in(desktop_.home() / ".local" / "share" / "com.kestrun.broadcaster" / "usage.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool usage_switch_is(bool on) {
    return wait_true("const s = document.querySelector('input[role=switch][aria-describedby$=\"-usage-hint\"]');"
                     "return !!s && s.checked === arguments[0];",
                     20s, json::array({on}));
  }

  kb_test::FakeBackend site_;
};

TEST_F(E2eServices, ConsentIsAskedOnceAndTheReleaseNoticeOpensItsPage) {
  ASSERT_TRUE(page_has("Help us improve Kestrun Broadcaster"));
  screenshot("usage-consent.png");
  ASSERT_EQ(click("Don't share"), "ok");
  ASSERT_TRUE(page_has("How will you use Kestrun Broadcaster?"));
  EXPECT_NE(usage_file().find("\"consent\": false"), std::string::npos) << usage_file();
  ASSERT_EQ(script("for (const b of document.querySelectorAll('button')) if (b.innerText.includes('My own server')) "
                   "{ b.click(); return 'ok'; } return 'none';"),
            "ok");
  ASSERT_TRUE(wait_true("return !!document.querySelector('button[aria-label=Settings]');"));
  ASSERT_EQ(script("document.querySelector('button[aria-label=Settings]').click(); return 'ok';"), "ok");
  ASSERT_TRUE(usage_switch_is(false));

  ASSERT_EQ(click("Check for updates"), "ok");
  ASSERT_TRUE(page_has("Kestrun Broadcaster 0.5.0 is available"));
  screenshot("release-notice.png");
  ASSERT_EQ(click("Download"), "ok");
  const auto due = std::chrono::steady_clock::now() + 20s;
  while (opened().empty() && std::chrono::steady_clock::now() < due) {
    std::this_thread::sleep_for(100ms);  // polling pace; the loop ends on the opened page
  }
  EXPECT_EQ(opened(), "https://releases.kestrun.audio/en/download");
  EXPECT_FALSE(site_.requests().empty());

  // After a restart the stored answer holds: no question, the switch off.
  close_session();
  open_session();
  ASSERT_TRUE(wait_true("return !!document.querySelector('button[aria-label=Settings]');"));
  // The main screen is up, where the question would have come first. Nothing
  // may show in this time either; the wait proves nothing by itself.
  EXPECT_FALSE(page_has("Help us improve Kestrun Broadcaster", 1s));
  ASSERT_EQ(script("document.querySelector('button[aria-label=Settings]').click(); return 'ok';"), "ok");
  EXPECT_TRUE(usage_switch_is(false));
}

class E2eNoStatistics : public E2eSession {
protected:
  E2eNoStatistics() { app_vars_["KESTRUN_BROADCASTER_USAGE_STATS"] = "off"; }
};

TEST_F(E2eNoStatistics, TheConsentScreenNeverShows) {
  ASSERT_TRUE(page_has("How will you use Kestrun Broadcaster?"));
  // The first screen is up, where the question would have come first. Nothing
  // may show in this time either; the wait proves nothing by itself.
  EXPECT_FALSE(page_has("Help us improve Kestrun Broadcaster", 2s));
}

}  // namespace

namespace {

// The tray on a desktop with a tray host (a fake one on the desktop's bus),
// used as a host does: over D-Bus.
class E2eTray : public E2eDesktop {};

TEST_F(E2eTray, TheTraysToggleOnAirBringsThePagesStopConfirmation) {
  kb_test::FakeTrayWatcher host(desktop_.bus_address());
  auto item = host.wait_for_item(30s);
  ASSERT_TRUE(item) << "the icon never registered";
  kb_test::TrayItemClient icon(desktop_.bus_address(), *item);

  kb_test::IcecastServer::Options io;
  io.source_password = "e2e-Tray-5120";
  kb_test::IcecastServer icecast(io);
  ASSERT_NO_FATAL_FAILURE(go_on_air_to(icecast, "/tray"));

  // The toggle follows the role: "Stop" once the tray has seen it on air. The
  // title says "On air" only once the stream is sending; until then it says
  // it is connecting, so the wait is for both.
  int toggle = -1;
  std::string title;
  const auto due = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    auto nodes = icon.menu();
    toggle = nodes.size() == 4 && nodes[1].label == "Stop" && nodes[1].enabled ? nodes[1].id : -1;
    title = icon.text_property("Title");
    if (toggle >= 0 && title.find("On air") != std::string::npos) break;
    ASSERT_LT(std::chrono::steady_clock::now(), due)
        << "the tray never offered to stop while saying it is on air; its title: " << title;
    std::this_thread::sleep_for(100ms);  // polling pace; the loop ends on "Stop" and "On air"
  }
  ASSERT_FALSE(script("return !!document.querySelector('[role=alertdialog]');") == true);
  icon.click(toggle);
  ASSERT_TRUE(wait_true("return !!document.querySelector('[role=alertdialog]');")) << "no stop confirmation";
  // Nothing stops until the page confirms.
  EXPECT_TRUE(page_has("On air"));
  EXPECT_EQ(log().find("local stop requested"), std::string::npos);
  ASSERT_EQ(click("Stop broadcasting", "document.querySelector('[role=alertdialog]')"), "ok");
  ASSERT_TRUE(wait_true("const b = [...document.querySelectorAll('button')].find(b => b.innerText.trim() === 'Go on air');"
                        "return !!b;",
                        20s));
}

}  // namespace
