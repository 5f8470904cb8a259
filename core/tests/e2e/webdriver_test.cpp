// The program as a user meets it, driven by WebKit's WebDriver
// (WebKitWebDriver launches it with "--automation") on a desktop of the
// test's own. The whole test runs in a network namespace of its own with
// loopback alone (ctest starts it through `unshare --net`), so the program
// cannot reach anything but this machine.

#include "support/child_process.hpp"
#include "support/display.hpp"
#include "support/loopback.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

const fs::path kResults = fs::path(KB_SOURCE_DIR) / "app" / "test-results";

// Collects six bits per character and emits a byte whenever eight are there. The counter starts at
// -8 and reads 0 or more once a byte is complete: four characters take it to -2, 4, 2 and 0 (after
// the 8 taken off each time), giving three bytes. Decoding ends at the first character outside the
// alphabet, which is how the "=" padding stops it.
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

// Gives each test its own desktop, driver process and browser session. If a step of SetUp fails,
// the test body is skipped but TearDown still runs, so TearDown has to cope with a session that
// was never made.
class E2eSession : public ::testing::Test {
protected:
  void SetUp() override {
    port_ = kb_test::free_port();
    kb_test::ChildProcess::Options o;
    // The backend address is a second free port on which this fixture starts nothing, and the
    // sound server path lies inside the test's own directory.
    o.env = desktop_.env({{"KESTRUN_BACKEND_URL", "http://127.0.0.1:" + std::to_string(kb_test::free_port())},
                          {"KESTRUN_BROADCASTER_DEV_INPUTS", "1"},
                          {"KESTRUN_BROADCASTER_RELEASE_URL", ""},
                          {"PULSE_SERVER", (desktop_.dir() / "no-pulse").string()}});
    o.output = desktop_.dir() / "webdriver.log";
    driver_ = std::make_unique<kb_test::ChildProcess>(
        std::vector<std::string>{kb_test::find_program("WebKitWebDriver").string(), "--port=" + std::to_string(port_)},
        std::move(o));
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_read_timeout(60, 0);
    // The process needs a moment before it listens, and a refused connection gives an empty
    // result, so the status is polled until any answer comes.
    const auto due = std::chrono::steady_clock::now() + 20s;
    while (!client_->Get("/status")) {
      ASSERT_LT(std::chrono::steady_clock::now(), due) << "WebKitWebDriver did not answer";
      std::this_thread::sleep_for(50ms);
    }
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
    // The session goes first, while the driver is still alive to answer; an empty path means there
    // is none left to end.
    if (!session_.empty()) (void)client_->Delete(session_);
    driver_.reset();
  }

  json post(const std::string& path, const json& body) {
    auto r = client_->Post(path, body.dump(), "application/json");
    if (!r) return json{{"value", {{"error", "no answer"}}}};
    // With exceptions turned off, a body that is not JSON comes back as a discarded value instead
    // of throwing.
    return json::parse(r->body, nullptr, false);
  }
  json get(const std::string& path) {
    auto r = client_->Get(path);
    if (!r) return json{{"value", {{"error", "no answer"}}}};
    return json::parse(r->body, nullptr, false);
  }
  // The arguments must be sent as an array even when there are none; plain empty braces would
  // become null.
  json script(const std::string& body) { return post(session_ + "/execute/sync", {{"script", body}, {"args", json::array()}})["value"]; }
  // The driver passes a callback as the script's last argument and answers with whatever the
  // script hands it, which is how the result of a promise gets back here.
  json async_script(const std::string& body) {
    return post(session_ + "/execute/async", {{"script", body}, {"args", json::array()}})["value"];
  }
  std::string url() { return get(session_ + "/url")["value"].get<std::string>(); }
  void screenshot(const std::string& name) {
    auto shot = get(session_ + "/screenshot")["value"];
    // A failed assertion returns from this helper only; the calling test is marked as failed but
    // goes on.
    ASSERT_TRUE(shot.is_string());
    fs::create_directories(kResults);
    std::ofstream(kResults / name, std::ios::binary) << base64_decode(shot.get<std::string>());
  }
  // Reads the file afresh on each call, so polling loops see new lines. A log that does not exist
  // yet reads as empty text.
  std::string log() const {
    std::ifstream in(desktop_.data_home() / "com.kestrun.broadcaster" / "logs" / "broadcaster.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Declared first and so destroyed last: the driver's log and the program's data live in its
  // directories.
  kb_test::DisplaySession desktop_;
  std::uint16_t port_ = 0;
  std::unique_ptr<kb_test::ChildProcess> driver_;
  std::unique_ptr<httplib::Client> client_;
  std::string session_;
};

TEST_F(E2eSession, TheRealPageLoadsInTheShellAndStaysInsideIt) {
  // Searching backwards from position 0 can only match at the start, so this tests the prefix.
  EXPECT_EQ(url().rfind("kestrun://localhost/", 0), 0u);
  EXPECT_EQ(script("return document.title;"), "Kestrun Broadcaster");
  // The page runs on the shell, never on the browser mock.
  EXPECT_EQ(script("return typeof window.__KESTRUN_IPC__;"), "object");
  // The first screen has drawn.
  const auto due = std::chrono::steady_clock::now() + 20s;
  while (script("return document.getElementById('root').innerText.length;") < 20) {
    ASSERT_LT(std::chrono::steady_clock::now(), due) << "the page drew nothing";
    std::this_thread::sleep_for(100ms);
  }
  // Asked only after the page has drawn, when the resources it needed for that are already listed.
  EXPECT_EQ(script("return performance.getEntriesByType('resource').filter(e => e.name.includes('/mock-')).length;"),
            0);
  std::this_thread::sleep_for(1s);  // the fonts and the first paint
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
  // The script returns before the navigation is decided, so an unchanged address right away would
  // prove nothing.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(url().rfind("kestrun://localhost/", 0), 0u);
  // The address alone could also stay the same because a load failed; the log line shows that the
  // shell turned it down.
  EXPECT_NE(log().find("navigation refused"), std::string::npos);

  // Ending the session closes the view, which quits the program properly.
  ASSERT_TRUE(client_->Delete(session_));
  // Keeps TearDown from deleting the same session again.
  session_.clear();
  const auto end_due = std::chrono::steady_clock::now() + 20s;
  // The program may still be closing when the driver answers, so its log is polled for the
  // shutdown line. The quit request is then checked without waiting, as it has to be logged by
  // that time.
  while (log().find("shutting down the core") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), end_due) << log();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(log().find("quit requested"), std::string::npos);
}

}  // namespace
