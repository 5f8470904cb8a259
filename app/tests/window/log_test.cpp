// The program's log file and GLib's lines in it.

#include "window/app_log.hpp"

#include "log/log.hpp"
#include "support/test_support.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace kb = kestrun_broadcaster_core;
namespace app = kestrun_broadcaster_app;

// Ties the log file's sink to a scope: lines reach the file from construction until the destructor
// removes the sink. Declare it after the temporary folder, so that it is detached before the
// folder goes. Opening may fail and leave the sink null, so check ok() before logging.
class AttachedLogFile {
public:
  explicit AttachedLogFile(const std::filesystem::path& dir) : sink_(app::window::open_log_file(dir)) {
    if (sink_) kb::log::add_sink(sink_);
  }
  ~AttachedLogFile() {
    if (sink_) kb::log::remove_sink(sink_);
  }
  bool ok() const { return sink_ != nullptr; }

private:
  std::shared_ptr<spdlog::sinks::sink> sink_;
};

TEST(AppLogFile, WritingPastTheLimitKeepsTenFilesOfAtMostTheLimit) {
  kb_test::TempDir dir;
  {
    AttachedLogFile file(dir.path());
    ASSERT_TRUE(file.ok());
    // Keeps some 62 MiB of filler off the terminal; it is switched on again before the scope ends.
    kb::log::set_stdout_enabled(false);
    const kb::log::Target target("kestrun_broadcaster_app");
    const std::string chunk(1024 * 1024, 'x');
    // Twelve files' worth: two of the oldest must be gone.
    for (int i = 0; i < 62; ++i) target.info("chunk {} {}", i, chunk);
    kb::log::set_stdout_enabled(true);
  }
  // The current file and nine numbered ones make ten. Sorting puts broadcaster.1.log before
  // broadcaster.log, because '1' sorts before 'l'.
  std::vector<std::string> expected = {"broadcaster.log"};
  for (int i = 1; i <= 9; ++i) expected.push_back("broadcaster." + std::to_string(i) + ".log");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(kb_test::names_in(dir.path()), expected);
  for (const auto& name : expected) {
    EXPECT_LE(std::filesystem::file_size(dir / name), app::window::kLogFileBytes) << name;
  }
  // The newest lines are in the current file.
  EXPECT_NE(kb_test::read_file(dir / "broadcaster.log").find("chunk 61 "), std::string::npos);
}

TEST(AppLogFile, TimestampsAreUtcUnderAFarTimeZone) {
  kb_test::EnvOverride tz("TZ", "Pacific/Kiritimati");  // 14 hours ahead of UTC
  // Makes the C library take up the changed TZ before any time is formatted.
  tzset();
  kb_test::TempDir dir;
  const std::time_t before = std::time(nullptr);
  {
    AttachedLogFile file(dir.path());
    ASSERT_TRUE(file.ok());
    kb::log::Target("kestrun_broadcaster_app").info("a line with its time");
  }
  tzset();
  const std::string text = kb_test::read_file(dir / "broadcaster.log");
  std::smatch m;
  // The Z and the level have to follow the fraction directly, so a time with a zone offset would
  // not match. The fraction itself is not captured.
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.\d+Z info )")))
      << text;
  std::tm written{};
  // The tm fields count years from 1900 and months from 0, so 2024-03 becomes 124 and 2.
  written.tm_year = std::stoi(m[1]) - 1900;
  written.tm_mon = std::stoi(m[2]) - 1;
  written.tm_mday = std::stoi(m[3]);
  written.tm_hour = std::stoi(m[4]);
  written.tm_min = std::stoi(m[5]);
  written.tm_sec = std::stoi(m[6]);
  // timegm reads the fields as UTC whatever TZ says. Had the line been written in local time, the
  // result would be 14 hours or 50400 seconds off, far beyond the 120 allowed below.
  const std::time_t as_utc = timegm(&written);
  EXPECT_LE(std::abs(static_cast<long>(as_utc - before)), 120L) << text;
}

TEST(AppLogFile, GLibLinesComeThroughWithTheToolkitsCappedAtWarnings) {
  // The lines below go through g_log itself, so the routing and the change of levels are tested
  // together with the filter.
  app::window::route_glib_log();
  kb_test::CapturedLog log;
  g_log("Gtk", G_LOG_LEVEL_WARNING, "a gtk warning %d", 1);
  g_log("Gtk", G_LOG_LEVEL_INFO, "a gtk info line");
  g_log("Gtk", G_LOG_LEVEL_MESSAGE, "a gtk message");
  g_log("GLib", G_LOG_LEVEL_DEBUG, "a glib debug line");
  g_log("GLib", G_LOG_LEVEL_MESSAGE, "a glib message");
  g_log("GLib-GIO", G_LOG_LEVEL_CRITICAL, "a gio critical");
  EXPECT_TRUE(log.contains("a gtk warning 1", "warning")) << log.all_text();
  // The levels are translated on the way: a GLib message arrives as info, and a critical as error.
  EXPECT_TRUE(log.contains("a glib message", "info")) << log.all_text();
  EXPECT_TRUE(log.contains("a gio critical", "error")) << log.all_text();
  EXPECT_FALSE(log.contains("a gtk info line")) << log.all_text();
  EXPECT_FALSE(log.contains("a gtk message")) << log.all_text();
  EXPECT_FALSE(log.contains("a glib debug line")) << log.all_text();
}

TEST(AppLogFile, WhichGLibLinesAreKept) {
  struct Case {
    std::string domain;
    int level;
    bool kept;
  };
  // GLib and GLib-GIO are told apart by the whole name: a message from GLib is kept in the test
  // above, while one from GLib-GIO is dropped here. Lines without a domain are treated like the
  // program's own, and debug lines are dropped for toolkit and GLib alike.
  const std::vector<Case> cases = {
      {"Gtk", G_LOG_LEVEL_WARNING, true},      {"Gtk", G_LOG_LEVEL_INFO, false},
      {"Gdk", G_LOG_LEVEL_MESSAGE, false},     {"Gdk", G_LOG_LEVEL_CRITICAL, true},
      {"WebKit", G_LOG_LEVEL_INFO, false},     {"WebKit", G_LOG_LEVEL_WARNING, true},
      {"GLib-GIO", G_LOG_LEVEL_MESSAGE, false}, {"GDBus", G_LOG_LEVEL_INFO, false},
      {"libsoup", G_LOG_LEVEL_MESSAGE, false}, {"libsoup", G_LOG_LEVEL_WARNING, true},
      {"GLib", G_LOG_LEVEL_INFO, true},        {"GLib", G_LOG_LEVEL_DEBUG, false},
      {"", G_LOG_LEVEL_MESSAGE, true},         {"Pango", G_LOG_LEVEL_DEBUG, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::window::glib_line_kept(c.domain, c.level), c.kept) << c.domain << " " << c.level;
  }
}

}  // namespace
