// The two dialogs the application draws itself. Both return at once and
// answer later from their response, because the main loop must keep running
// while the user decides.

#include "window/dialogs.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <utility>

namespace kestrun_broadcaster_app::window {

namespace {

struct QuitAnswer {
  std::function<void(bool)> answer;
};

void on_quit_response(GtkDialog* dialog, gint response, gpointer data) {
  auto answer = std::move(static_cast<QuitAnswer*>(data)->answer);
  // Gone before the answer runs: quitting may end the process inside it.
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (answer) answer(response == GTK_RESPONSE_ACCEPT);
}

void free_quit_answer(gpointer data, GClosure*) { delete static_cast<QuitAnswer*>(data); }

struct PickAnswer {
  DialogAnswer answer;
};

void on_pick_response(GtkNativeDialog* native, gint response, gpointer data) {
  std::unique_ptr<PickAnswer> held(static_cast<PickAnswer*>(data));
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(native))) {
      // Null for a file that only a remote location has.
      if (char* local = g_file_get_path(file)) {
        path = std::string(local);
        g_free(local);
      }
      g_object_unref(file);
    }
  }
  gtk_native_dialog_destroy(native);
  g_object_unref(native);  // the reference kept while it was open
  if (held->answer) held->answer(std::move(path));
}

}  // namespace

void open_quit_dialog(const shell::ShellLabels& labels, std::function<void(bool confirmed)> answer) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags{}, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s",
                                             labels.quitConfirmTitle.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", labels.quitConfirmBody.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), labels.quitConfirmTitle.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), labels.cancel.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), labels.quitConfirmOk.c_str(), GTK_RESPONSE_ACCEPT);
  // Enter keeps the station on air; only a deliberate choice stops it.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL));
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  // The answer lives as long as the dialog, answered or not.
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_quit_response), new QuitAnswer{std::move(answer)},
                        free_quit_answer, GConnectFlags{});
  gtk_window_present(GTK_WINDOW(dialog));
}

void open_file_picker(const FileDialog& dialog, DialogAnswer answer) {
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(dialog.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  for (const auto& f : dialog.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) {
      const std::string pattern = ext == "*" ? std::string("*") : "*." + ext;
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(native), filter);  // takes the floating reference
  }
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(native), TRUE);
  g_signal_connect(native, "response", G_CALLBACK(on_pick_response), new PickAnswer{std::move(answer)});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace kestrun_broadcaster_app::window
