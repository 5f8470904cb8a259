// Start at login: the autostart entry as the desktop and GLib read it back.

#include "window/autostart.hpp"

#include "support/child_process.hpp"
#include "support/test_support.hpp"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace app = kestrun_broadcaster_app;

// Loads the entry through GLib and splits its command line by shell rules, so a test compares the
// arguments a launch would get and not the quoted text. The marker makes an unreadable entry
// visible in the failed comparison; a missing or unparsable command line gives an empty list.
std::vector<std::string> launch_argv(const std::filesystem::path& entry) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (!info) return {"<unreadable>"};
  const char* line = g_app_info_get_commandline(G_APP_INFO(info));
  std::vector<std::string> out;
  gchar** argv = nullptr;
  // The argument array exists only when parsing succeeds, so it is freed inside this branch. The
  // line itself belongs to info, which therefore has to live until the parsing is done.
  if (line && g_shell_parse_argv(line, nullptr, &argv, nullptr)) {
    for (gchar** a = argv; *a; ++a) out.emplace_back(*a);
    g_strfreev(argv);
  }
  g_object_unref(info);
  return out;
}

TEST(AutostartEntry, OnOffAndOnAgainWriteAndRemoveTheEntry) {
  kb_test::TempDir config;
  const app::window::Autostart autostart(config.path(), "/opt/kestrun/kestrun-broadcaster-app");
  EXPECT_EQ(autostart.entry_path(), config / "autostart" / "com.kestrun.broadcaster.desktop");
  // The result is asserted before its value is read: failing to find out is a different outcome
  // from being off.
  ASSERT_TRUE(autostart.enabled());
  EXPECT_FALSE(autostart.enabled().value());
  // Off with nothing there is fine.
  EXPECT_TRUE(autostart.set(false));

  ASSERT_TRUE(autostart.set(true));
  ASSERT_TRUE(std::filesystem::exists(autostart.entry_path()));
  EXPECT_TRUE(autostart.enabled().value());
  ASSERT_TRUE(autostart.set(false));
  EXPECT_FALSE(std::filesystem::exists(autostart.entry_path()));
  EXPECT_FALSE(autostart.enabled().value());
  // Turning it on a second time shows that the removal left nothing behind that blocks a new
  // entry.
  ASSERT_TRUE(autostart.set(true));
  EXPECT_TRUE(autostart.enabled().value());
  // Nothing left beside it (the atomic write's temporary file).
  EXPECT_EQ(kb_test::names_in(config / "autostart"), (std::vector<std::string>{"com.kestrun.broadcaster.desktop"}));
}

TEST(AutostartEntry, PassesTheValidatorAndGLibReadsTheCommandLineBack) {
  kb_test::TempDir programs;
  // The places cover a plain path, spaces, the characters that need a backslash inside quotes, and
  // the semicolon and ampersand, which mean something to a shell.
  for (const std::string place : {"opt/kestrun-broadcaster-app", "a user/Kestrun Broadcaster/app",
                                  "odd\"quote$dollar`tick\\slash/app", "semi;colon&amp/app"}) {
    // GLib reads an entry only when its program is there.
    const std::string exe = (programs / place).string();
    std::filesystem::create_directories(std::filesystem::path(exe).parent_path());
    kb_test::write_file(exe, "#!/bin/sh\n");
    // The file is written as plain text, so it needs the execute permission before it counts as a
    // program.
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    kb_test::TempDir config;
    const app::window::Autostart autostart(config.path(), exe);
    ASSERT_TRUE(autostart.set(true)) << exe;
    // The path goes in as $0, so the odd characters never become part of the script's text. The
    // echo puts the validator's exit status into the output, where the next line looks for it
    // along with any messages.
    const auto check = kb_test::run_program(
        {"bash", "-c", "desktop-file-validate \"$0\" 2>&1; echo status=$?", autostart.entry_path().string()});
    EXPECT_NE(check.output.find("status=0"), std::string::npos) << exe << "\n" << check.output;
    // The full round trip: whatever quoting was written, GLib must get back exactly the original
    // path and the one option.
    EXPECT_EQ(launch_argv(autostart.entry_path()), (std::vector<std::string>{exe, "--minimized"})) << exe;
    const std::string text = kb_test::read_file(autostart.entry_path());
    EXPECT_NE(text.find("Type=Application\n"), std::string::npos);
    EXPECT_NE(text.find("Name=Kestrun Broadcaster\n"), std::string::npos);
  }
}

TEST(AutostartEntry, ExecArgumentsAreQuotedOnlyWhenTheyMustBe) {
  struct Case {
    std::string arg, exec;
  };
  // Quotes are added for a space or a reserved character, and inside them the double quote,
  // dollar, backtick and backslash each get a backslash. A percent sign is doubled without quotes,
  // because a single one starts a field code in Exec. An empty argument becomes a pair of quotes,
  // or it would vanish from the command line.
  const std::vector<Case> cases = {
      {"/usr/bin/app", "/usr/bin/app"},
      {"/a b/app", "\"/a b/app\""},
      {"/a\"b", "\"/a\\\"b\""},
      {"/a$b`c\\d", "\"/a\\$b\\`c\\\\d\""},
      {"/100%/app", "/100%%/app"},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(app::window::Autostart::exec_argument(c.arg), c.exec) << c.arg;
}

// Either key can switch an entry off while its file stays in place, so the file's existence alone
// does not mean on.
TEST(AutostartEntry, AnEntryTheDesktopSwitchedOffCountsAsOff) {
  struct Case {
    std::string extra;
    bool on;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"Hidden=true\n", false},
      {"Hidden=false\n", true},
      {"X-GNOME-Autostart-enabled=false\n", false},
      {"X-GNOME-Autostart-enabled=true\n", true},
  };
  for (const auto& c : cases) {
    kb_test::TempDir config;
    const app::window::Autostart autostart(config.path(), "/usr/bin/app");
    // The entry is written by hand here and not through set(), so its folder has to be made first.
    std::filesystem::create_directories(config / "autostart");
    kb_test::write_file(autostart.entry_path(),
                        "[Desktop Entry]\nType=Application\nName=Kestrun Broadcaster\nExec=/usr/bin/app --minimized\n" +
                            c.extra);
    auto on = autostart.enabled();
    ASSERT_TRUE(on) << c.extra << on.error();
    EXPECT_EQ(on.value(), c.on) << c.extra;
  }
}

TEST(AutostartEntry, AFileWhereTheFolderShouldBeFailsWithTheSystemsText) {
  kb_test::TempDir config;
  kb_test::write_file(config / "autostart", "not a folder");
  const app::window::Autostart autostart(config.path(), "/usr/bin/app");
  auto on = autostart.set(true);
  ASSERT_FALSE(on);
  const std::string text = on.error();
  // Which text comes depends on the system call that meets the file first, so both are accepted.
  EXPECT_TRUE(text.find("Not a directory") != std::string::npos || text.find("File exists") != std::string::npos)
      << text;
  // Nothing can be there, so it is off, and turning it off is no failure.
  ASSERT_TRUE(autostart.enabled());
  EXPECT_FALSE(autostart.enabled().value());
  EXPECT_TRUE(autostart.set(false));
}

}  // namespace
