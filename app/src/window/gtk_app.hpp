#pragma once
// The application handle of the real program: the main thread is GTK's
// (GLib's default main context), the run time is the shell's, and events go
// to the main window's web view. Built and used on the main thread; its
// `post`, `emit` and `runtime` may be called from any thread.

#include "app/desktop.hpp"
#include "app/handle.hpp"

#include "runtime/runtime.hpp"
#include "util/result.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace kestrun_broadcaster_app::window {

class GtkMainThread;

struct WindowOptions {
  bool automation = false;  // WebKit automation drives the view ("--automation")
};

class GtkApp final : public AppHandle {
public:
  // After gtk_init, on the thread that called it.
  static kestrun_broadcaster_core::util::Result<std::unique_ptr<GtkApp>, std::string> create(WindowOptions options);
  ~GtkApp() override;

  const std::shared_ptr<MainThread>& main_thread() const override { return main_; }
  kestrun_broadcaster_core::runtime::Handle runtime() const override;
  kestrun_broadcaster_core::util::Result<void, std::string> emit(std::string_view name, std::string payload) override;
  std::shared_ptr<Desktop> desktop() const override { return desktop_; }

  // Creates the window "main", hidden, and loads the page into it.
  void build_window();
  // Runs GTK's loop until the window's exit; returns the exit code.
  int run();

  // Runs on the way out, before the process ends without its static
  // destructors (the log file's flush).
  std::function<void()> before_exit;
  // Runs before the program starts again in this process (an installed
  // update): gives up what a new instance must find free.
  std::function<void()> before_restart;

  GtkWidget* window() const { return window_; }
  WebKitWebView* view() const { return view_; }

  struct Impl;

private:
  GtkApp(WindowOptions options, std::shared_ptr<GtkMainThread> main,
         std::optional<kestrun_broadcaster_core::runtime::Runtime> runtime);

  WindowOptions options_;
  std::shared_ptr<GtkMainThread> gtk_main_;
  std::shared_ptr<MainThread> main_;
  std::optional<kestrun_broadcaster_core::runtime::Runtime> runtime_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::shared_ptr<Desktop> desktop_;
};

}  // namespace kestrun_broadcaster_app::window
