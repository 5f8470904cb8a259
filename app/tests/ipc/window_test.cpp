// The window's own commands and the desktop services' commands: where each
// runs and what it reaches in every phase of the core, the page's log lines,
// the application's facts, the window texts and the file picker.

#include "ipc_harness.hpp"

#include "app/errors.hpp"
#include "commands/build_info.hpp"
#include "commands/window.hpp"
#include "ipc/command.hpp"
#include "shell/labels.hpp"

#include "json/write.hpp"
#include "log/log.hpp"
#include "util/clock_testing.hpp"

#include "support/fake_broadcaster.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ipc_test {
namespace {

using app::ipc::Runs;

// The whole rejection a command that needs the core gets while nothing has been stored in the
// shell yet.
constexpr const char* kWindowStarting = R"({"code":"core_unavailable","detail":"the audio core is still starting"})";

// The captured lines of one target, matched exactly and kept in order, so that counts and
// positions are not upset by what other parts log.
std::vector<kb_test::LogLine> window_lines(const kb_test::CapturedLog& log, std::string_view target) {
  std::vector<kb_test::LogLine> out;
  for (auto& l : log.lines()) {
    if (l.target == target) out.push_back(l);
  }
  return out;
}

// What one command is expected to do: where it runs, what it asks of the desktop and with which
// arguments, and what it replies. `reply` is searched for inside the answer, so a row can give
// just the start of an object.
struct WindowRow {
  const char* name;
  const char* args;
  Runs runs;
  const char* op;                 // what the desktop is asked; "" for nothing
  std::vector<std::string> seen;  // with these arguments
  const char* reply;              // a part of the reply
  bool needs_core = false;
};

// Shared by the check of the command table and by the runs, so the declared place and the observed
// thread are held to the same row.
const std::vector<WindowRow>& window_rows() {
  // Just `install_update` needs the core; the others must work in every phase. Its "core" argument
  // is what the fake desktop records when it is handed one.
  static const std::vector<WindowRow> table = {
      {"pick_nowplaying_file", "{}", Runs::task_blocking, "open_file_dialog", {"Choose the now-playing file"},
       R"("/tmp/picked.txt")"},
      {"get_autostart", "{}", Runs::main, "autostart_enabled", {}, "false"},
      {"set_autostart", R"({"enabled":true})", Runs::main, "set_autostart", {"true"}, "null"},
      {"get_app_info", "{}", Runs::main, "telemetry_enabled", {}, R"({"version":"1.2.3",)"},
      {"set_shell_labels", R"({"labels":{"show":"Zeigen"}})", Runs::task, "relabel_tray", {"Zeigen"}, "null"},
      {"quit_app", "{}", Runs::main, "request_quit", {}, "null"},
      {"check_update", "{}", Runs::task, "check_update", {}, R"({"version":"9.9.9")"},
      {"install_update", "{}", Runs::task, "install_update", {"core"}, "null", true},
      {"get_release_notice", "{}", Runs::main, "get_release_notice", {}, R"({"version":"2.0.0")"},
      {"check_release", "{}", Runs::task, "check_release", {}, "null"},
      {"open_release_page", R"({"url":"https://example.org/r"})", Runs::main, "open_release_page",
       {"https://example.org/r"}, "null"},
      {"usage_stats_status", "{}", Runs::main, "usage_stats_status", {}, R"({"available":true,)"},
      {"set_usage_stats", R"({"consent":false})", Runs::main, "set_usage_stats", {"false"}, "null"},
      {"ui_log", R"({"level":"info","message":"hello"})", Runs::main, "", {}, "null"},
  };
  return table;
}

// Fixed facts for the replies to repeat. The quotes in the device name make the reply show that it
// escapes them.
kb::api::CoreOptions window_options() {
  kb::api::CoreOptions o;
  o.app_version = "1.2.3";
  o.os_label = "linux-x86_64";
  o.data_dir = "/var/lib/kb";
  o.device_name = "Studio \"A\"";
  o.backend_url = "https://radio.example";
  return o;
}

// Runs one row and checks where it ran and what it reached.
void run_window_row(Harness& h, const WindowRow& row, const std::set<std::thread::id>& workers,
                    const std::string& core_text) {
  // Drops the calls of earlier rows, so the single call expected below is this row's own.
  h.desktop().clear_calls();
  auto p = h.start(row.name, row.args);
  ASSERT_TRUE(p.handled) << row.name;
  // The dialog stays open until answered, so it has to be answered between the start and the wait;
  // otherwise the wait would run to its limit. It is polled for because the command opens it from
  // a task.
  if (std::string_view(row.name) == "pick_nowplaying_file") {
    ASSERT_TRUE(kb_test::eventually([&] { return h.desktop().open_dialogs() == 1; }));
    ASSERT_TRUE(h.desktop().answer_dialog("/tmp/picked.txt"));
  }
  // Commands of the main thread answer before the dispatcher returns and the others after it. This
  // holds for refusals too: `install_update` without a core is still answered later.
  EXPECT_EQ(p.answered_inside, row.runs == Runs::main) << row.name;
  const Got got = p.wait();
  // Wherever the command ran, its reply has to be delivered on the main thread.
  EXPECT_EQ(got.thread, h.main_id()) << row.name;
  // A non-empty `core_text` means there is no usable core. The command must then be refused with
  // exactly that text, before the desktop is asked for anything.
  if (row.needs_core && !core_text.empty()) {
    EXPECT_EQ(got.answer, (app::ipc::Answer{false, core_text})) << row.name;
    EXPECT_TRUE(h.desktop().calls_of(row.op).empty()) << row.name;
    return;
  }
  EXPECT_TRUE(got.answer.ok) << row.name << ": " << got.answer.text;
  EXPECT_NE(got.answer.text.find(row.reply), std::string::npos) << row.name << ": " << got.answer.text;
  // `ui_log` asks nothing of the desktop, so there is no call to look at.
  if (!*row.op) return;
  const auto calls = h.desktop().calls_of(row.op);
  ASSERT_EQ(calls.size(), 1u) << row.name;
  EXPECT_EQ(calls[0].args, row.seen) << row.name;
  switch (row.runs) {
    case Runs::main: EXPECT_EQ(calls[0].thread, h.main_id()) << row.name; break;
    // Any worker of the run time will do, but it must be one of them and so not the main thread.
    case Runs::task: EXPECT_EQ(workers.count(calls[0].thread), 1u) << row.name; break;
    // The dialog itself is opened on the main thread; only the wait is not.
    case Runs::task_blocking: EXPECT_EQ(calls[0].thread, h.main_id()) << row.name; break;
  }
}

// Checks the declarations alone, without running anything; the next test checks that the behaviour
// agrees with them.
TEST(WindowCommandTable, HoldsTheFourteenWithTheirPlaces) {
  for (const auto& row : window_rows()) {
    const auto* c = app::ipc::find_command(row.name);
    ASSERT_NE(c, nullptr) << row.name;
    EXPECT_EQ(c->runs, row.runs) << row.name;
    EXPECT_EQ(c->needs, row.needs_core ? app::ipc::Needs::core : app::ipc::Needs::nothing) << row.name;
  }
}

// Phase 0 has nothing stored, phase 1 a failure and phase 2 a broadcaster. Each phase gets a new
// harness, so it starts with no core stored and with none of the earlier phase's labels or
// settings.
TEST(WindowCommands, EachReachesItsFacilityInEveryPhaseOfTheCore) {
  kb_test::FakeBroadcaster fake;
  const std::string failed = app::core_error_json(kb::api::CoreError::storage("disk full"));
  for (int phase = 0; phase < 3; ++phase) {
    SCOPED_TRACE(phase);
    Harness h(window_options());
    // Collected before the rows run, since finding the workers occupies them.
    const auto workers = h.worker_ids();
    std::string core_text = kWindowStarting;
    if (phase == 1) {
      ASSERT_TRUE(h.shell().core.store(failed));
      // A stored failure is passed on word for word as the command's rejection.
      core_text = failed;
    } else if (phase == 2) {
      ASSERT_TRUE(h.shell().core.store(fake.clone()));
      // Empty tells `run_window_row` that the core is there and nothing may be refused.
      core_text.clear();
    }
    for (const auto& row : window_rows()) run_window_row(h, row, workers, core_text);
  }
  // Even `install_update` only hands the core on to the desktop; none of these commands calls it.
  EXPECT_TRUE(fake.calls().empty());
}

// ---- "ui_log" ----

struct UiLogCase {
  const char* level;
  std::string message;
  const char* logged_level;
  std::string logged;
};

// Each message, whatever it holds, must become exactly one log line under the target "ui". The few
// lines written here stay well below the budget that the flood test measures.
TEST(UiLog, LevelsCutAndEscapesMakeOneLineUnderUi) {
  const std::string ascii(2500, 'a');
  std::string wide;
  // 2000 characters but 4000 bytes. The cut counts characters: this text passes whole, and the one
  // with a character more loses just that one. A cut at 2000 bytes would halve it.
  for (int i = 0; i < 2000; ++i) wide += "\xc3\xa9";  // U+00E9
  std::string wide_long = wide + "\xe2\x82\xac";       // one more: U+20AC
  // Levels match exactly, so "Warn" and "WARN" fall back to info just as "debug" does. A line
  // break is logged as a backslash and an "n", so a page cannot start a line of its own. Braces
  // come out as they went in: the message is not used as a format.
  const std::vector<UiLogCase> cases = {
      {"warn", "w", "warning", "w"},
      {"Warn", "x", "info", "x"},
      {"WARN", "y", "info", "y"},
      {"error", "e", "error", "e"},
      {"info", "i", "info", "i"},
      {"debug", "d", "info", "d"},
      {"warn", ascii, "warning", std::string(2000, 'a')},
      {"info", wide, "info", wide},
      {"info", wide_long, "info", wide},
      {"warn", "first\nforged line=1", "warning", "first\\nforged line=1"},
      {"info", "bell\x1b[31mred", "info", "bell\\x1b[31mred"},
      {"info", "{} and {0}", "info", "{} and {0}"},
  };
  Harness h;
  for (const auto& c : cases) {
    // A new capture for each case, so the count of one is about this case alone.
    kb_test::CapturedLog log;
    std::string args = R"({"level":)";
    // Escaped on the way in, so the line break and the escape byte reach the command as characters
    // of the message.
    kb::json::append_quoted(args, c.level);
    args += R"(,"message":)";
    kb::json::append_quoted(args, c.message);
    args += "}";
    const Got got = h.invoke("ui_log", args);
    EXPECT_EQ(got.answer, (app::ipc::Answer{true, "null"})) << c.level;
    const auto lines = window_lines(log, "ui");
    ASSERT_EQ(lines.size(), 1u) << c.level << " " << c.message.substr(0, 40);
    EXPECT_EQ(lines[0].level, c.logged_level) << c.level;
    EXPECT_EQ(lines[0].message, c.logged) << c.level;
    EXPECT_EQ(lines[0].message.find('\n'), std::string::npos);
  }
}

TEST(UiLog, AFloodIsCutToTheBudgetAndCountedOnceThePageCalmsDown) {
  // The clock stands still through the flood, so the budget is exactly its burst.
  kb::util::ScopedSteadyClockForTesting clock;
  // The budget is the process's: whatever earlier lines took has come back by now.
  clock.advance(std::chrono::seconds(10));
  Harness h;
  kb_test::CapturedLog log;
  // A line of another target, written before the flood, that must still be found after it.
  const kb::log::Target banner{"kestrun_broadcaster_app::main"};
  banner.info("kestrun broadcaster starting version=1.2.3");
  constexpr int kFlood = 3000;
  for (int i = 0; i < kFlood; ++i) {
    const Got got = h.invoke("ui_log", R"({"level":"error","message":"flood )" + std::to_string(i) + R"("})");
    // Dropped lines are answered like logged ones; the page is not told.
    ASSERT_EQ(got.answer, (app::ipc::Answer{true, "null"})) << i;
  }
  // The burst is 100 lines, so 2900 of the 3000 are dropped. With the clock standing still, none
  // of the budget comes back in between.
  EXPECT_EQ(window_lines(log, "ui").size(), 100u);
  EXPECT_TRUE(log.contains("kestrun broadcaster starting"));
  // The count waits for the page to calm down; reporting during the flood would add lines to it.
  EXPECT_FALSE(log.contains("dropped"));

  // Still flooding a moment later: a line now and then, no count yet.
  clock.advance(std::chrono::milliseconds(100));
  for (int i = 0; i < 10; ++i) (void)h.invoke("ui_log", R"({"level":"info","message":"more"})");
  // 100 ms gave back room for two lines: of the ten sent, two are logged and eight dropped, which
  // makes 102.
  EXPECT_EQ(window_lines(log, "ui").size(), 102u);
  EXPECT_FALSE(log.contains("dropped"));

  // Quiet for a while: the next line comes after the one count of what was dropped.
  clock.advance(std::chrono::seconds(2));
  (void)h.invoke("ui_log", R"({"level":"info","message":"calm again"})");
  const auto lines = window_lines(log, "ui");
  // The 102 from before, then the count and the line that brought it out.
  ASSERT_EQ(lines.size(), 104u);
  // 3000 - 100 dropped in the flood and 8 after it, 2908 in one count.
  EXPECT_EQ(lines[102].message, "dropped " + std::to_string(kFlood - 100 + 8) + " lines from the page");
  EXPECT_EQ(lines[102].level, "warning");
  EXPECT_EQ(lines[103].message, "calm again");
  (void)h.invoke("ui_log", R"({"level":"info","message":"and on"})");
  // One more line and no second count: reporting set the count back.
  EXPECT_EQ(window_lines(log, "ui").size(), 105u);
}

// ---- "get_app_info" ----

TEST(AppInfo, ReportsTheShellsFactsInEachPhase) {
  // The stored failure is itself JSON text. `coreError` carries it as a string, so its quotes are
  // escaped once more in the reply.
  const std::string failed = app::shell_error_json("core_unavailable", "the audio core panicked while starting");
  kb_test::FakeBroadcaster fake;
  Harness h(window_options());
  // Builds the entire reply, so a key that is missing, added or moved fails the test. The revision
  // is asked of the program because it differs between builds.
  auto expected = [&](const char* core_error) {
    return std::string(R"({"version":"1.2.3","gitSha":")") + std::string(app::commands::git_sha()) +
           R"(","os":"linux-x86_64","dataDir":"/var/lib/kb","logDir":"","deviceName":"Studio \"A\"",)"
           R"("backendUrl":"https://radio.example","trayAvailable":false,"crashReports":false,"coreError":)" +
           core_error + "}";
  };
  // No core yet and a running core both report null; `coreError` has text only after a failed
  // start.
  EXPECT_EQ(h.invoke("get_app_info").answer.text, expected("null"));
  {
    // The failure goes into a harness of its own, so the first one can still go from starting to
    // running below.
    Harness failed_h(window_options());
    ASSERT_TRUE(failed_h.shell().core.store(failed));
    EXPECT_EQ(failed_h.invoke("get_app_info").answer.text,
              expected(R"("{\"code\":\"core_unavailable\",\"detail\":\"the audio core panicked while starting\"}")"));
  }
  ASSERT_TRUE(h.shell().core.store(fake.clone()));
  EXPECT_EQ(h.invoke("get_app_info").answer.text, expected("null"));
}

TEST(AppInfo, TrayNeedsTheIconAndTheHostAndCrashReportsFollowTelemetry) {
  struct Case {
    bool created, host, expected;
  };
  Harness h;
  // All four combinations of icon and host. Telemetry is set along with the host, so the third
  // case (no icon, host there) has the tray false and crash reports true: the two facts do not
  // follow each other.
  for (const Case c : {Case{false, false, false}, Case{true, false, false}, Case{false, true, false},
                       Case{true, true, true}}) {
    h.desktop().set_tray_created(c.created);
    h.shell().tray_host_available.store(c.host);
    h.desktop().set_telemetry(c.host);
    const auto text = h.invoke("get_app_info").answer.text;
    EXPECT_NE(text.find(std::string(R"("trayAvailable":)") + (c.expected ? "true" : "false")), std::string::npos)
        << text;
    EXPECT_NE(text.find(std::string(R"("crashReports":)") + (c.host ? "true" : "false")), std::string::npos) << text;
  }
}

TEST(AppInfo, GitShaIsARevisionOrUnknown) {
  const std::string sha(app::commands::git_sha());
  // Either a full revision of 40 lower-case hex digits or the word "unknown"; a shortened one
  // would fail.
  EXPECT_TRUE(sha == "unknown" || (sha.size() == 40 && sha.find_first_not_of("0123456789abcdef") == std::string::npos))
      << sha;
}

TEST(AppInfo, PathsThatAreNotUtf8GetTheReplacementCharacter) {
  kb::api::CoreOptions o;
  // The byte 0xff cannot occur in UTF-8, while the JSON reply has to be valid text.
  o.data_dir = std::string("/data/\xff" "x");
  Harness h(o);
  // The one bad byte becomes U+FFFD (ef bf bd) and the "x" after it is kept.
  EXPECT_NE(h.invoke("get_app_info").answer.text.find("\"dataDir\":\"/data/\xef\xbf\xbdx\""), std::string::npos);
}

// ---- "set_shell_labels" ----

std::string labels_array(std::size_t n) {
  // JSON text with `n` labels, each naming its position: for 3 it is ["L0","L1","L2"].
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? ",\"L" : "\"L") + std::to_string(i) + "\"";
  return out + "]";
}

TEST(ShellLabelsCommand, ObjectsAndArraysReplaceTheLabelsAndRelabelTheTray) {
  Harness h;
  app::shell::ShellLabels set;
  // Labels that the next command does not mention, so keeping them instead of going back to the
  // defaults would show.
  set.quit = "Beenden";
  set.pickFileTitle = "Datei";
  h.shell().replace_labels(set);

  // Only "show" is given: the rest go back to their defaults.
  EXPECT_EQ(h.invoke("set_shell_labels", R"({"labels":{"show":"Zeigen","unknown":5}})").answer.text, "null");
  // Built from the defaults with only "show" changed. The unknown key is skipped even though its
  // value is not a string.
  app::shell::ShellLabels want;
  want.show = "Zeigen";
  EXPECT_EQ(h.shell().labels(), want);
  ASSERT_EQ(h.desktop().calls_of("relabel_tray").size(), 1u);
  EXPECT_EQ(h.desktop().calls_of("relabel_tray")[0].args, std::vector<std::string>{"Zeigen"});

  // 17 entries fill every label by position.
  EXPECT_EQ(h.invoke("set_shell_labels", "{\"labels\":" + labels_array(17) + "}").answer.text, "null");
  const auto labels = h.shell().labels();
  for (std::size_t i = 0; i < 17; ++i) EXPECT_EQ(labels.field(i), "L" + std::to_string(i));
  // Pins the two ends of the order by name, since `field(i)` alone would not show which label
  // comes first or last.
  EXPECT_EQ(labels.show, "L0");
  EXPECT_EQ(labels.allFiles, "L16");

  // A short array sets the labels it reaches; the rest fall back to their defaults, not to the
  // "L1" and so on held before.
  EXPECT_EQ(h.invoke("set_shell_labels", R"({"labels":["S"]})").answer.text, "null");
  want = {};
  want.show = "S";
  EXPECT_EQ(h.shell().labels(), want);
  EXPECT_EQ(h.invoke("set_shell_labels", R"({"labels":{}})").answer.text, "null");
  EXPECT_EQ(h.shell().labels(), app::shell::ShellLabels{});
  // One relabelling for each of the four accepted commands, the empty object included.
  EXPECT_EQ(h.desktop().calls_of("relabel_tray").size(), 4u);
}

TEST(ShellLabelsCommand, KeysMatchExactlyExtraKeysAreSkippedAndEmptyTextsStand) {
  Harness h;
  struct LabelsRow {
    std::string labels;
    app::shell::ShellLabels want;
  };
  app::shell::ShellLabels empty_cancel;
  empty_cancel.cancel = "";
  app::shell::ShellLabels empty_show;
  empty_show.show = "";
  app::shell::ShellLabels tray_show;
  tray_show.show = "Mostra";
  // "Show" is not "show", so it is skipped as unknown and the defaults stand. An empty text counts
  // as given and replaces the default, in an object as in an array.
  const std::vector<LabelsRow> rows = {
      {R"({"Show":"Zeigen","QUIT":"x"})", {}},
      {R"([])", {}},
      {R"({"extra":{"nested":[1,2]},"more":3.5,"show":"Mostra"})", tray_show},
      {R"({"cancel":""})", empty_cancel},
      {R"([""])", empty_show},
  };
  for (const auto& row : rows) {
    app::shell::ShellLabels other;
    other.quit = "Surt";  // held before: never kept by a new reading
    h.shell().replace_labels(other);
    EXPECT_EQ(h.invoke("set_shell_labels", "{\"labels\":" + row.labels + "}").answer.text, "null") << row.labels;
    EXPECT_EQ(h.shell().labels(), row.want) << row.labels;
  }
}

TEST(ShellLabelsCommand, WhatTheReaderRefusesChangesNothing) {
  const char* prefix = "invalid args `labels` for command `set_shell_labels`: ";
  // 18 is one more than there are labels. In {"other":1,"quit":null} the unknown key is passed
  // over and the error comes from "quit". In ["a",false] the first entry is good, yet it must not
  // be applied either.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"labels\":" + labels_array(18) + "}", "invalid length 18, expected fewer elements in array"},
      {R"({"labels":null})", "invalid type: null, expected struct ShellLabels"},
      {R"({"labels":5})", "invalid type: integer `5`, expected struct ShellLabels"},
      {R"({"labels":"Show"})", "invalid type: string \"Show\", expected struct ShellLabels"},
      {R"({"labels":true})", "invalid type: boolean `true`, expected struct ShellLabels"},
      {R"({"labels":{"show":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"labels":{"other":1,"quit":null}})", "invalid type: null, expected a string"},
      {R"({"labels":["a",false]})", "invalid type: boolean `false`, expected a string"},
      {"{}", "command set_shell_labels missing required key labels"},
  };
  Harness h;
  app::shell::ShellLabels before;
  // Differs from the defaults, so both a reading applied in part and a fall back to the defaults
  // would be noticed.
  before.cancel = "Abbrechen";
  h.shell().replace_labels(before);
  for (const auto& [args, why] : cases) {
    // Refused arguments are answered with plain text, not with an object holding a code.
    EXPECT_EQ(h.invoke("set_shell_labels", args).answer, (app::ipc::Answer{false, prefix + why})) << args;
  }
  EXPECT_EQ(h.shell().labels(), before);
  EXPECT_TRUE(h.desktop().calls_of("relabel_tray").empty());
}

// ---- "pick_nowplaying_file" ----

TEST(PickFile, DefaultLabelsAndTheTwoFiltersThenCancelled) {
  Harness h;
  auto p = h.start("pick_nowplaying_file");
  // The command runs as a task, so the dialog may not be open yet when `start` returns.
  ASSERT_TRUE(kb_test::eventually([&] { return h.desktop().open_dialogs() == 1; }));
  const app::FileDialog want{"Choose the now-playing file",
                             {{"Text files", {"txt", "xml", "json", "csv", "log"}}, {"All files", {"*"}}}};
  EXPECT_EQ(h.desktop().last_dialog(), want);
  // No path means the user cancelled, which is a success with null and not an error.
  ASSERT_TRUE(h.desktop().answer_dialog(std::nullopt));
  EXPECT_EQ(p.wait().answer, (app::ipc::Answer{true, "null"}));
}

TEST(PickFile, LabelsCanChangeWhileTheDialogIsOpenAndTheNextOneUsesThem) {
  Harness h;
  auto p = h.start("pick_nowplaying_file");
  ASSERT_TRUE(kb_test::eventually([&] { return h.desktop().open_dialogs() == 1; }));
  // Neither the main thread nor the labels' lock is held by the open dialog.
  EXPECT_EQ(h.invoke("set_shell_labels", R"({"labels":{"pickFileTitle":"Datei","textFiles":"Texte","allFiles":"Alle"}})")
                .answer.text,
            "null");
  // The label change was answered while this command was still waiting, and it neither closed nor
  // answered the dialog.
  EXPECT_FALSE(p.rx->is_ready());
  // The quotes in the path must come back escaped in the JSON answer.
  ASSERT_TRUE(h.desktop().answer_dialog("/home/u/np \"1\".txt"));
  EXPECT_EQ(p.wait().answer, (app::ipc::Answer{true, R"("/home/u/np \"1\".txt")"}));

  auto q = h.start("pick_nowplaying_file");
  ASSERT_TRUE(kb_test::eventually([&] { return h.desktop().open_dialogs() == 1; }));
  // The second dialog has the new title and filter names; the file endings are not labels and stay
  // the same.
  const app::FileDialog want{"Datei", {{"Texte", {"txt", "xml", "json", "csv", "log"}}, {"Alle", {"*"}}}};
  EXPECT_EQ(h.desktop().last_dialog(), want);
  ASSERT_TRUE(h.desktop().answer_dialog(std::nullopt));
  EXPECT_EQ(q.wait().answer.text, "null");
}

TEST(PickFile, ADialogThatGoesWithoutAnAnswerFailsAsOther) {
  Harness h;
  auto p = h.start("pick_nowplaying_file");
  ASSERT_TRUE(kb_test::eventually([&] { return h.desktop().open_dialogs() == 1; }));
  // The answer callback is destroyed without being called. The command has to notice that and
  // reject, or the page would wait for good.
  h.desktop().drop_dialogs();
  EXPECT_EQ(p.wait().answer,
            (app::ipc::Answer{false, app::shell_error_json("other", "the file dialog closed without an answer")}));
}

// ---- start at login ----

TEST(Autostart, SetLogsWhateverTheOutcomeAndFailuresAreAutostartFailed) {
  kb_test::CapturedLog log;
  Harness h;
  EXPECT_EQ(h.invoke("set_autostart", R"({"enabled":true})").answer.text, "null");
  EXPECT_EQ(h.invoke("get_autostart").answer.text, "true");
  // From here on both reading and setting fail with this text.
  h.desktop().set_autostart_failure("no autostart directory");
  const std::string failed = app::shell_error_json("autostart_failed", "no autostart directory");
  EXPECT_EQ(h.invoke("set_autostart", R"({"enabled":false})").answer, (app::ipc::Answer{false, failed}));
  EXPECT_EQ(h.invoke("get_autostart").answer, (app::ipc::Answer{false, failed}));
  const auto lines = window_lines(log, "kestrun_broadcaster_app::commands");
  // One line for each attempt to set, the failed one included; reading logs nothing under this
  // target.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "start at login: true");
  EXPECT_EQ(lines[1].message, "start at login: false");
  // A value of the wrong type is refused while the arguments are read, so the answer names the
  // argument and is not an `autostart_failed` error.
  EXPECT_EQ(h.invoke("set_autostart", R"({"enabled":"yes"})").answer.text,
            "invalid args `enabled` for command `set_autostart`: invalid type: string \"yes\", expected a boolean");
}

}  // namespace
}  // namespace ipc_test
