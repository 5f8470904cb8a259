// The quit confirmation and the now-playing file picker, drawn for real by
// GTK in the test process and answered the way a user's click would:
// through the dialog's own response. Commands go through the dispatcher of
// the window's application handle, whose main thread is this one.

#include "window_support/window_support.hpp"

#include "ipc/dispatcher.hpp"
#include "ipc/invocation.hpp"
#include "shell/main_window.hpp"
#include "shell/shell.hpp"
#include "window/dialogs.hpp"
#include "window/gtk_app.hpp"

#include "json/codec.hpp"
#include "support/fake_broadcaster.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace kb = kestrun_broadcaster_core;
namespace app = kestrun_broadcaster_app;
using namespace std::chrono_literals;

// The main window without its web view: what the quit flow does to it is
// recorded; the confirmation is the real dialog.
class DialogsWindow final : public app::shell::MainWindow {
public:
  void show() override { calls.push_back("show"); }
  void unminimise() override { calls.push_back("unminimise"); }
  void focus() override { calls.push_back("focus"); }
  void hide() override { calls.push_back("hide"); }
  void minimise() override { calls.push_back("minimise"); }
  // Only records the code and returns, so the test process lives on and can wait for "exit 0".
  void exit(int code) override { calls.push_back("exit " + std::to_string(code)); }
  // Passes the callback on to the real dialog, so the answer comes from a GTK response and not
  // from this class.
  void ask_quit(const app::shell::ShellLabels& labels, std::function<void(bool)> answer) override {
    app::window::open_quit_dialog(labels, std::move(answer));
  }
  bool has(const std::string& c) const { return std::find(calls.begin(), calls.end(), c) != calls.end(); }
  std::vector<std::string> calls;  // main thread only
};

// The arguments of set_shell_labels as the page sends them. One set serves both the quit dialog
// and the file picker.
const std::string kCatalanLabels = R"({"labels":{
  "quitConfirmTitle":"Voleu sortir mentre sou en antena?",
  "quitConfirmBody":"Aquest ordinador és en antena.",
  "quitConfirmOk":"Surt i atura l'emissió",
  "cancel":"Cancel·la",
  "pickFileTitle":"Trieu el fitxer de títols",
  "textFiles":"Fitxers de text",
  "allFiles":"Tots els fitxers"}})";

// Joins a real application handle and shell to a recorded window and a fake core. Commands enter
// through invoke() or call(), and the tests then run the main loop until a dialog, a reply or a
// recorded window call appears. The core is not stored in SetUp, so a test that quits has to store
// one first.
class DialogsTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The desktop has to be there before the application is created on it.
    kb_window_test::gtk_desktop();
    auto built = app::window::GtkApp::create({});
    ASSERT_TRUE(built) << built.error();
    app_ = std::move(built).value();
    shell_ = std::make_shared<app::shell::Shell>(kb::api::CoreOptions{});
    app_->manage(shell_);
    // The explicit type hands the recorder over as the MainWindow interface and not as its own
    // class.
    app_->manage<app::shell::MainWindow>(window_);
  }
  void TearDown() override {
    // Leave no dialog behind for the next test of this process.
    for (GtkWidget* w = open_dialog(); w; w = open_dialog()) gtk_widget_destroy(w);
  }

  // Sends a command as the page does; the answer arrives on this thread.
  std::shared_ptr<std::optional<app::ipc::Answer>> invoke(const std::string& name, const std::string& args = "{}") {
    // Shared with the reply's callback, which may run long after this function has returned. An
    // empty optional means that no answer has come yet.
    auto answer = std::make_shared<std::optional<app::ipc::Answer>>();
    auto parsed = kb::json::parse(args);
    EXPECT_TRUE(parsed);
    app::ipc::Invocation inv{name, parsed.value().root(),
                             app::ipc::Reply(app_->main_thread(), [answer](app::ipc::Answer a) { *answer = a; })};
    EXPECT_TRUE(app::ipc::command_dispatcher(*app_, inv)) << name;
    return answer;
  }
  // Runs the main loop until the answer is there, so it suits commands that need no click. When
  // the wait runs out the test is marked as failed and a default Answer comes back, so the caller
  // never reads an empty optional.
  app::ipc::Answer call(const std::string& name, const std::string& args = "{}") {
    auto answer = invoke(name, args);
    EXPECT_TRUE(kb_window_test::pump_until([&] { return answer->has_value(); })) << name;
    return answer->value_or(app::ipc::Answer{});
  }

  // Finds message dialogs and file choosers alike, since both are GtkDialogs. Hidden ones do not
  // count.
  static GtkWidget* open_dialog() {
    return kb_window_test::find_toplevel([](GtkWidget* w) { return GTK_IS_DIALOG(w) && gtk_widget_get_visible(w); });
  }
  static std::vector<GtkWidget*> quit_dialogs() {
    std::vector<GtkWidget*> out;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
      if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
        out.push_back(GTK_WIDGET(l->data));
      }
    }
    // Frees the list alone; the windows in it are not owned here.
    g_list_free(all);
    return out;
  }
  // For string properties only: g_object_get hands out a new copy, which is freed here. An unset
  // property reads as an empty string.
  static std::string property(GtkWidget* w, const char* name) {
    gchar* text = nullptr;
    g_object_get(w, name, &text, nullptr);
    std::string out = text ? text : "";
    g_free(text);
    return out;
  }
  static std::string button_label(GtkWidget* dialog, int response) {
    GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    // The marker makes a missing button show up in the failed comparison.
    return b ? gtk_button_get_label(GTK_BUTTON(b)) : "<none>";
  }

  // The shell gets a copy of core_, while the tests go on changing the snapshot and reading the
  // calls through core_ itself. They rely on the two sharing their state.
  void start_on_air() {
    kb::api::Snapshot s;
    s.role = kb::api::Role::OnAir;
    core_.set_snapshot(s);
    ASSERT_TRUE(shell_->core.store(std::unique_ptr<kb::core::BroadcasterApi>(new kb_test::FakeBroadcaster(core_))));
  }

  // Members are destroyed in reverse order: the fixture lets go of shell_ first, then app_, and of
  // window_ and core_ last.
  kb_test::FakeBroadcaster core_;
  std::shared_ptr<DialogsWindow> window_ = std::make_shared<DialogsWindow>();
  std::unique_ptr<app::window::GtkApp> app_;
  std::shared_ptr<app::shell::Shell> shell_;
};

TEST_F(DialogsTest, QuitWhileOnAirShowsAWarningWithTheDefaultTextsAndCancelKeepsTheStation) {
  start_on_air();
  kb_test::CapturedLog log;
  // The command is answered although nobody has clicked yet, so its ok says nothing about the
  // user's decision. The dialog is waited for separately.
  ASSERT_TRUE(call("quit_app").ok);
  ASSERT_TRUE(kb_window_test::pump_until([] { return quit_dialogs().size() == 1; }));
  GtkWidget* d = quit_dialogs()[0];
  const app::shell::ShellLabels defaults;
  EXPECT_EQ(property(d, "text"), defaults.quitConfirmTitle);
  EXPECT_EQ(property(d, "secondary-text"), defaults.quitConfirmBody);
  EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(d)), defaults.quitConfirmTitle);
  GtkMessageType kind{};
  g_object_get(d, "message-type", &kind, nullptr);
  EXPECT_EQ(kind, GTK_MESSAGE_WARNING);
  EXPECT_EQ(button_label(d, GTK_RESPONSE_ACCEPT), "Quit and stop broadcasting");
  EXPECT_EQ(button_label(d, GTK_RESPONSE_CANCEL), "Cancel");
  // The window is brought forward along with the question, so a window that was hidden does not
  // leave the dialog without context.
  EXPECT_TRUE(window_->has("show") && window_->has("focus"));

  gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(kb_window_test::pump_until([] { return quit_dialogs().empty(); }));
  // The condition is never true, so this runs the main loop for the full 100 ms. A quit wrongly
  // started by the cancel gets time to show before the checks that nothing happened.
  kb_window_test::pump_until([] { return false; }, 100ms);
  EXPECT_FALSE(window_->has("exit 0"));
  EXPECT_FALSE(shell_->quitting.load());
  EXPECT_TRUE(core_.calls_of("shutdown").empty());
  EXPECT_FALSE(log.contains("quit requested"));
}

TEST_F(DialogsTest, ClosingTheDialogIsNoConfirmationAndALaterQuitAsksAgain) {
  start_on_air();
  ASSERT_TRUE(call("quit_app").ok);
  ASSERT_TRUE(kb_window_test::pump_until([] { return quit_dialogs().size() == 1; }));
  // Closes it as the window's own close button would, without any of the dialog's buttons being
  // pressed.
  gtk_window_close(GTK_WINDOW(quit_dialogs()[0]));
  ASSERT_TRUE(kb_window_test::pump_until([] { return quit_dialogs().empty(); }));
  EXPECT_FALSE(window_->has("exit 0"));
  // A second dialog shows that the unanswered question left no state behind that blocks later
  // quits.
  ASSERT_TRUE(call("quit_app").ok);
  ASSERT_TRUE(kb_window_test::pump_until([] { return quit_dialogs().size() == 1; }));
}

TEST_F(DialogsTest, TwoQuitsOpenTwoDialogsInTheLanguageLastSentAndTheConfirmQuits) {
  start_on_air();
  kb_test::CapturedLog log;
  ASSERT_TRUE(call("quit_app").ok);
  // Sent between the two quits: the first dialog keeps the texts it was opened with, and only the
  // second one takes the new labels.
  ASSERT_TRUE(call("set_shell_labels", kCatalanLabels).ok);
  ASSERT_TRUE(call("quit_app").ok);
  ASSERT_TRUE(kb_window_test::pump_until([] { return quit_dialogs().size() == 2; }));
  GtkWidget* catalan = nullptr;
  GtkWidget* english = nullptr;
  // The order of the toplevel windows is not relied on; the title text tells which dialog is
  // which. Were both in one language, one pointer would stay null and fail the assert below.
  for (GtkWidget* d : quit_dialogs()) {
    (property(d, "text") == "Voleu sortir mentre sou en antena?" ? catalan : english) = d;
  }
  ASSERT_TRUE(catalan && english);
  EXPECT_EQ(property(catalan, "secondary-text"), "Aquest ordinador és en antena.");
  EXPECT_EQ(button_label(catalan, GTK_RESPONSE_ACCEPT), "Surt i atura l'emissió");
  EXPECT_EQ(button_label(catalan, GTK_RESPONSE_CANCEL), "Cancel·la");
  EXPECT_EQ(property(english, "text"), "Quit while on air?");

  // The station stops meanwhile: the answer alone decides.
  core_.set_snapshot(kb::api::Snapshot{});
  gtk_dialog_response(GTK_DIALOG(catalan), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(kb_window_test::pump_until([&] { return window_->has("exit 0"); }));
  EXPECT_TRUE(shell_->quitting.load());
  EXPECT_FALSE(core_.calls_of("shutdown").empty());
  EXPECT_TRUE(log.contains("quit confirmed while on air", "warning"));
  EXPECT_TRUE(log.contains("quit requested", "info"));
  EXPECT_TRUE(log.contains("shutting down the core", "info"));
}

TEST_F(DialogsTest, StandbyQuitOpensNoDialog) {
  // The same store as in start_on_air, but without the on-air snapshot, so the quit goes straight
  // through to the exit.
  ASSERT_TRUE(shell_->core.store(std::unique_ptr<kb::core::BroadcasterApi>(new kb_test::FakeBroadcaster(core_))));
  ASSERT_TRUE(call("quit_app").ok);
  ASSERT_TRUE(kb_window_test::pump_until([&] { return window_->has("exit 0"); }));
  EXPECT_TRUE(quit_dialogs().empty());
}

// ---- the now-playing file picker ----

struct PickerFilter {
  std::string name;
  std::vector<std::string> patterns;
  // Lets a test compare whole filter lists at once, including names, patterns and their order.
  bool operator==(const PickerFilter&) const = default;
};

// Gets at the patterns through the filter's serialised form, a name followed by an array of kind
// and pattern pairs.
std::vector<PickerFilter> filters_of(GtkWidget* chooser) {
  std::vector<PickerFilter> out;
  GSList* all = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(chooser));
  for (GSList* l = all; l; l = l->next) {
    GVariant* v = gtk_file_filter_to_gvariant(GTK_FILE_FILTER(l->data));
    // The variant arrives with a floating reference. Sinking it makes it ours, so that the unref
    // below releases it.
    g_variant_ref_sink(v);
    const gchar* name = nullptr;
    GVariantIter* rules = nullptr;
    g_variant_get(v, "(&sa(us))", &name, &rules);
    // The name and the patterns point into the variant's own memory, so they are copied into f
    // before the variant is released.
    PickerFilter f{name, {}};
    guint32 kind = 0;
    const gchar* pattern = nullptr;
    while (g_variant_iter_next(rules, "(u&s)", &kind, &pattern)) f.patterns.emplace_back(pattern);
    g_variant_iter_free(rules);
    g_variant_unref(v);
    out.push_back(std::move(f));
  }
  // Only the list is freed; the filters still belong to the chooser.
  g_slist_free(all);
  return out;
}

GtkWidget* open_picker() {
  return kb_window_test::find_toplevel(
      [](GtkWidget* w) { return GTK_IS_FILE_CHOOSER_DIALOG(w) && gtk_widget_get_visible(w); });
}

TEST_F(DialogsTest, PickerShowsTheDefaultTextsAndRepliesThePickedPath) {
  kb_test::TempDir dir;
  const auto file = dir / "now playing.txt";
  kb_test::write_file(file, "Artist - Title\n");
  // Uses invoke and not call, because the answer comes only once the user has chosen and call
  // would wait for it in vain.
  auto answer = invoke("pick_nowplaying_file");
  ASSERT_TRUE(kb_window_test::pump_until([] { return open_picker() != nullptr; }));
  GtkWidget* picker = open_picker();
  EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(picker)), std::string("Choose the now-playing file"));
  EXPECT_EQ(filters_of(picker),
            (std::vector<PickerFilter>{{"Text files", {"*.txt", "*.xml", "*.json", "*.csv", "*.log"}},
                                       {"All files", {"*"}}}));
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(picker)), GTK_FILE_CHOOSER_ACTION_OPEN);

  // Other commands are answered while the user chooses.
  EXPECT_TRUE(call("get_autostart").ok);
  EXPECT_TRUE(call("ui_log", R"({"level":"info","message":"still here"})").ok);
  // Shows that the two commands above were answered while the picker's own reply was still
  // pending.
  EXPECT_FALSE(answer->has_value());

  ASSERT_TRUE(gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(picker), file.c_str()));
  // GTK selects the file only after it has loaded the folder. Accepting before the chooser reports
  // the path back could reply without the file.
  ASSERT_TRUE(kb_window_test::pump_until([&] {
    gchar* now = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(picker));
    const bool there = now && file == now;
    g_free(now);
    return there;
  }));
  gtk_dialog_response(GTK_DIALOG(picker), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(kb_window_test::pump_until([&] { return answer->has_value(); }));
  ASSERT_TRUE((*answer)->ok) << (*answer)->text;
  // The reply is JSON text, so the expected path is encoded as a JSON string too.
  EXPECT_EQ((*answer)->text, kb::json::to_text(file.string()));
}

TEST_F(DialogsTest, PickerInCatalanAndCancelledRepliesNull) {
  ASSERT_TRUE(call("set_shell_labels", kCatalanLabels).ok);
  auto answer = invoke("pick_nowplaying_file");
  ASSERT_TRUE(kb_window_test::pump_until([] { return open_picker() != nullptr; }));
  GtkWidget* picker = open_picker();
  EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(picker)), std::string("Trieu el fitxer de títols"));
  const auto filters = filters_of(picker);
  ASSERT_EQ(filters.size(), 2u);
  EXPECT_EQ(filters[0].name, "Fitxers de text");
  EXPECT_EQ(filters[1].name, "Tots els fitxers");
  gtk_dialog_response(GTK_DIALOG(picker), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(kb_window_test::pump_until([&] { return answer->has_value(); }));
  // Cancelling is a success with the value null, not an error, so the page can tell it from a
  // failure.
  EXPECT_EQ(**answer, (app::ipc::Answer{true, "null"}));
}

// ---- start at login through the commands ----

TEST_F(DialogsTest, StartAtLoginCommandsFollowTheEntry) {
  kb_test::TempDir config;
  // Has to be set before the first command, so that the entry is looked up and written in the
  // temporary folder and not in the configuration of whoever runs the test.
  kb_test::EnvOverride xdg("XDG_CONFIG_HOME", config.path().string());
  const auto entry = config / "autostart" / "com.kestrun.broadcaster.desktop";
  EXPECT_EQ(call("get_autostart"), (app::ipc::Answer{true, "false"}));
  // Ends with on, because the check of the Exec line below needs the entry to exist.
  for (bool on : {true, false, true}) {
    EXPECT_EQ(call("set_autostart", on ? R"({"enabled":true})" : R"({"enabled":false})"),
              (app::ipc::Answer{true, "null"}));
    EXPECT_EQ(std::filesystem::exists(entry), on);
    EXPECT_EQ(call("get_autostart"), (app::ipc::Answer{true, on ? "true" : "false"}));
  }
  // The entry starts this very program.
  char self[4096] = {};
  // readlink writes no terminating zero. The zeroed buffer and the one byte held back make sure
  // that the text ends.
  const auto n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  // Expects the path without quotes, which fits a build folder free of spaces and reserved
  // characters; a path such as /a b/app would be written in quotes.
  EXPECT_NE(kb_test::read_file(entry).find(std::string("Exec=") + self + " --minimized\n"), std::string::npos);
}

TEST_F(DialogsTest, AFileWhereTheAutostartFolderShouldBeFailsAfterTheLogLine) {
  kb_test::TempDir config;
  kb_test::write_file(config / "autostart", "a file");
  kb_test::EnvOverride xdg("XDG_CONFIG_HOME", config.path().string());
  kb_test::CapturedLog log;
  const auto a = call("set_autostart", R"({"enabled":true})");
  ASSERT_FALSE(a.ok);
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // check. The rest of the detail is left open because it holds the system's text.
  EXPECT_EQ(a.text.rfind(R"({"code":"autostart_failed","detail":")", 0), 0u) << a.text;
  EXPECT_NE(a.text.find((config / "autostart").string()), std::string::npos) << a.text;
  EXPECT_TRUE(a.text.find("Not a directory") != std::string::npos || a.text.find("File exists") != std::string::npos)
      << a.text;
  // The line is logged even though the command fails, so the log shows what was attempted.
  EXPECT_TRUE(log.contains("start at login: true", "info"));
}

}  // namespace
