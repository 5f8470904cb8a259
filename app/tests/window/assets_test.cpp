// The embedded front end as the page's requests get it.

#include "window/assets.hpp"
#include "window/bridge.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace win = kestrun_broadcaster_app::window;
namespace fs = std::filesystem;

// Reads in binary so that fonts compare byte for byte. A file that cannot be opened gives an empty
// string and no error, which is why the page test checks for an empty result before comparing.
std::string dist_file(const std::string& rel) {
  std::ifstream in(fs::path(KB_SOURCE_DIR) / "ui" / "dist" / rel, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives the first match in table order, or an empty string when no path ends that way.
std::string first_asset_ending(const std::string& tail) {
  for (const auto& a : win::embedded_assets()) {
    const std::string p(a.path);
    // The size check must come first: for a path shorter than the tail the subtraction would wrap
    // round. For "/a.css" and ".css" it compares from 6 - 4 = 2 on.
    if (p.size() >= tail.size() && p.compare(p.size() - tail.size(), tail.size(), tail) == 0) return p;
  }
  return {};
}

TEST(ShellAssets, PagePathsAndUnknownPathsAnswerThePageWithThePolicy) {
  const std::string page = dist_file("index.html");
  ASSERT_FALSE(page.empty());
  // Even a script path that does not exist is answered with the page, not with a failure.
  for (const char* path : {"/", "", "/index.html", "/settings", "/favicon.ico", "/assets/nothing.js"}) {
    auto served = win::serve(win::embedded_assets(), path);
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(served.value().body, page) << path;
    EXPECT_EQ(served.value().content_type, "text/html") << path;
    // Asserted, because the next line dereferences the optional.
    ASSERT_TRUE(served.value().policy) << path;
    EXPECT_EQ(*served.value().policy, win::kContentSecurityPolicy);
  }
}

TEST(ShellAssets, StyleSheetAndFontsKeepTheirTypeAndBytesWithoutPolicy) {
  struct Case {
    std::string tail, type;
  };
  // ".woff" cannot pick up a ".woff2" file, since the tail has to match up to the last character.
  for (const Case& c : {Case{".css", "text/css"}, Case{".woff2", "font/woff2"}, Case{".woff", "font/woff"},
                        Case{".js", "text/javascript"}}) {
    const std::string path = first_asset_ending(c.tail);
    ASSERT_FALSE(path.empty()) << c.tail;
    auto served = win::serve(win::embedded_assets(), path);
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(served.value().content_type, c.type) << path;
    EXPECT_FALSE(served.value().policy) << path;
    // The leading slash is cut off because joining an absolute path to a folder would drop the
    // folder.
    EXPECT_EQ(served.value().body, dist_file(path.substr(1))) << path;
  }
}

TEST(ShellAssets, EveryFileOfTheBuildIsEmbedded) {
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(fs::path(KB_SOURCE_DIR) / "ui" / "dist")) {
    if (e.is_regular_file()) ++files;
  }
  EXPECT_EQ(win::embedded_assets().size(), files);
}

TEST(ShellAssets, PolicyAllowsNoInlineScriptAndNoOtherHost) {
  const std::string policy(win::kContentSecurityPolicy);
  // The semicolon belongs to the check: it shows that no further source follows 'self'.
  EXPECT_NE(policy.find("script-src 'self';"), std::string::npos);
  EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
  EXPECT_NE(policy.find("connect-src 'self' ipc: http://ipc.localhost"), std::string::npos);
}

TEST(ShellBridge, OnlyOurSchemeGetsCommandsAndNavigationStaysOnIt) {
  struct Case {
    const char* uri;
    bool app;
    bool navigable;
  };
  // The third case has a host that merely begins with localhost, so a plain prefix match would
  // fail here. about:blank may be navigated to but is not an app address.
  for (const Case& c : {Case{"kestrun://localhost/", true, true}, Case{"kestrun://localhost/settings", true, true},
                        Case{"kestrun://localhost.evil.example/", false, false},
                        Case{"kestrun://other/", false, false}, Case{"about:blank", false, true},
                        Case{"http://127.0.0.1:8000/", false, false}, Case{"file:///etc/passwd", false, false},
                        Case{"https://kestrun.example/", false, false}}) {
    EXPECT_EQ(win::is_app_uri(c.uri), c.app) << c.uri;
    EXPECT_EQ(win::navigation_allowed(c.uri), c.navigable) << c.uri;
  }
}

}  // namespace
