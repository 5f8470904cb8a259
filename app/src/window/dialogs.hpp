#pragma once
// The two dialogs the application draws itself: the confirmation to quit
// while on air and the open-file picker. Both open on the main thread and
// return at once; the answer comes later, on the main thread, from the
// dialog's "response".

#include "app/desktop.hpp"
#include "shell/labels.hpp"

#include <functional>

namespace kestrun_broadcaster_app::window {

// A warning with the labels' title, message and two buttons; `answer` gets
// true for the confirm button only.
void open_quit_dialog(const shell::ShellLabels& labels, std::function<void(bool confirmed)> answer);

// The desktop's own picker where it offers one (its portal), GTK's dialog
// otherwise. A pick that is not a local file answers nothing.
void open_file_picker(const FileDialog& dialog, DialogAnswer answer);

}  // namespace kestrun_broadcaster_app::window
