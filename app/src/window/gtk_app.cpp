// The real program's handle around GTK and WebKit. The view may show only
// the application's own page, and only that page gets commands: a page the
// view reached some other way finds every command refused. The main thread's
// jobs pass through the kit's queue, so they are ordered for the sanitizers
// too.

#include "window/gtk_app.hpp"

#include "window/assets.hpp"
#include "window/bridge.hpp"
#include "window/desktop.hpp"
#include "window/dialogs.hpp"

#include "app/errors.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/invocation.hpp"
#include "ipc/message.hpp"
#include "shell/events.hpp"
#include "shell/main_window.hpp"
#include "shell/quit.hpp"
#include "shell/shell.hpp"
#include "tray/tray.hpp"

#include "json/codec.hpp"
#include "json/value.hpp"
#include "log/log.hpp"
#include "runtime/queue.hpp"
#include "util/use_check.hpp"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <thread>
#include <utility>

namespace kestrun_broadcaster_app::window {

namespace kb = kestrun_broadcaster_core;

namespace {

const kb::log::Target LOG{"kestrun_broadcaster_app::window"};

using Job = std::function<void()>;

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};

}  // namespace

// GLib's default main context, which GTK's loop runs on the thread that
// initialised GTK. Jobs pass through the kit's queue; an idle source has the
// loop drain it.
class GtkMainThread final : public MainThread {
public:
  GtkMainThread() : id_(std::this_thread::get_id()) {
    auto [tx, rx] = kb::runtime::channel<Job>();
    jobs_tx_.emplace(std::move(tx));
    jobs_rx_.emplace(std::move(rx));
  }

  void post(Job job) override {
    if (!jobs_tx_->send(std::move(job))) return;
    // The object lives as long as the process (the application holds it).
    g_idle_add_full(G_PRIORITY_DEFAULT, drain, this, nullptr);
  }
  bool is_current() const override { return std::this_thread::get_id() == id_; }

private:
  static gboolean drain(gpointer self) {
    auto& rx = *static_cast<GtkMainThread*>(self)->jobs_rx_;
    for (auto job = rx.try_recv(); job; job = rx.try_recv()) {
      try {
        (*job)();
      } catch (const std::exception& e) {
        LOG.error("main-thread job failed: {}", e.what());
      }
    }
    return G_SOURCE_REMOVE;
  }

  std::thread::id id_;
  std::optional<kb::runtime::Sender<Job>> jobs_tx_;
  std::optional<kb::runtime::Receiver<Job>> jobs_rx_;
};

namespace {

// The window as the shell state drives it; main thread only.
class GtkMainWindow final : public shell::MainWindow {
public:
  explicit GtkMainWindow(GtkApp& app) : app_(app) {}
  void show() override {
    check_.check();
    gtk_widget_show(app_.window());
  }
  void unminimise() override {
    check_.check();
    gtk_window_deiconify(GTK_WINDOW(app_.window()));
  }
  void focus() override {
    check_.check();
    gtk_window_present(GTK_WINDOW(app_.window()));
  }
  void hide() override {
    check_.check();
    gtk_widget_hide(app_.window());
    gdk_display_flush(gdk_display_get_default());
  }
  void minimise() override {
    check_.check();
    gtk_window_iconify(GTK_WINDOW(app_.window()));
  }
  void exit(int code) override {
    // Threads of the core and the run time may still be alive: no static
    // destructor may run under them.
    if (app_.before_exit) app_.before_exit();
    std::fflush(nullptr);
    _exit(code);
  }
  void restart(const std::filesystem::path& program) override {
    if (app_.before_exit) app_.before_exit();
    if (app_.before_restart) app_.before_restart();
    std::fflush(nullptr);
    const std::string failure = shell::exec_in_place(program);
    std::fprintf(stderr, "cannot start %s: %s\n", program.c_str(), failure.c_str());
    _exit(1);
  }
  void ask_quit(const shell::ShellLabels& labels, std::function<void(bool)> answer) override {
    check_.check();
    open_quit_dialog(labels, std::move(answer));
  }

private:
  GtkApp& app_;
  kb::util::OneThreadCheck check_{"the main window"};
};

// ---- serving the page ----

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri || !is_app_uri(uri)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not the application's page");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = serve(embedded_assets(), path ? path : "");
  if (!served) {
    LOG.error("cannot serve {}: {}", path ? path : "", served.error());
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* body = new std::string(std::move(served.value().body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, served.value().content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (served.value().policy) {
    soup_message_headers_append(headers, "Content-Security-Policy", served.value().policy->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- commands from the page ----

std::string answer_text(const ipc::Answer& a) {
  if (a.ok) return "{\"ok\":true,\"value\":" + a.text + "}";
  return "{\"ok\":false,\"error\":" + kb::json::to_text(a.text) + "}";
}

void reply_now(JSCContext* context, WebKitScriptMessageReply* reply, const ipc::Answer& a) {
  JSCValue* value = jsc_value_new_string(context, answer_text(a).c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

gboolean on_ipc_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                        gpointer data) {
  auto* app = static_cast<GtkApp*>(data);
  JSCContext* context = jsc_value_get_context(message);
  // Only our own page gets commands: a page the view reached some other way
  // (a link, a dropped file) finds every command refused.
  const char* uri = webkit_web_view_get_uri(app->view());
  if (!uri || !is_app_uri(uri)) {
    reply_now(context, reply, {false, "commands are refused outside the application's page"});
    return TRUE;
  }
  if (!jsc_value_is_string(message)) {
    reply_now(context, reply, {false, "a command is sent as text"});
    return TRUE;
  }
  char* raw = jsc_value_to_string(message);
  auto read = ipc::read_message(raw);
  g_free(raw);
  if (!read) {
    reply_now(context, reply, {false, shell_error_json("invalid_input", read.error())});
    return TRUE;
  }
  ipc::Message msg = std::move(read).value();

  std::shared_ptr<JSCContext> ctx(JSC_CONTEXT(g_object_ref(context)), GObjectUnref{});
  std::shared_ptr<WebKitScriptMessageReply> held(webkit_script_message_reply_ref(reply),
                                                 [](WebKitScriptMessageReply* r) { webkit_script_message_reply_unref(r); });
  ipc::Invocation invocation{std::move(msg.name), msg.args ? std::move(*msg.args) : kb::json::Value(),
                             ipc::Reply(app->main_thread(), [ctx, held](ipc::Answer a) {
                               reply_now(ctx.get(), held.get(), a);
                             })};
  if (!ipc::command_dispatcher(*app, invocation)) invocation.reply.reject(ipc::command_not_found(invocation.name));
  return TRUE;
}

// ---- where the view may go ----

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri || !navigation_allowed(uri)) {
      LOG.warn("navigation refused: the view stays on the application's page");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// ---- the window's own events ----

struct VisibilityState {
  bool iconified = false;
};

void report_visibility(GtkApp& app, const VisibilityState& st) {
  const bool visible = gtk_widget_get_visible(app.window()) && !st.iconified;
  shell::set_window_visible(app, visible);
}

}  // namespace

struct GtkApp::Impl {
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto& app = *static_cast<GtkApp*>(data);
    auto shell = app.state<shell::Shell>();
    if (shell && shell->quitting.load()) return FALSE;
    // Closing never ends the program. With an icon a host shows, the window
    // waits behind it; otherwise it goes to the task bar, where it can be found.
    if (shell && tray::created(app) && shell->tray_host_available.load()) {
      gtk_widget_hide(app.window());
    } else {
      gtk_window_iconify(GTK_WINDOW(app.window()));
    }
    shell::set_window_visible(app, false);
    return TRUE;
  }
  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto& app = *static_cast<GtkApp*>(data);
    state().iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    report_visibility(app, state());
    return FALSE;
  }
  static gboolean on_configure_or_focus(GtkWidget*, GdkEvent*, gpointer data) {
    report_visibility(*static_cast<GtkApp*>(data), state());
    return FALSE;
  }
  static void on_view_close(WebKitWebView*, gpointer data) { shell::request_quit(*static_cast<GtkApp*>(data)); }
  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<GtkApp*>(data)->view();
  }
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
  }
  static VisibilityState& state() {
    static VisibilityState s;  // main thread only
    return s;
  }
};

kb::util::Result<std::unique_ptr<GtkApp>, std::string> GtkApp::create(WindowOptions options) {
  auto main = std::make_shared<GtkMainThread>();
  auto runtime = kb::runtime::Runtime::multi_thread(2, "shell-rt");
  if (!runtime) return kb::util::err(std::move(runtime).error());
  return std::unique_ptr<GtkApp>(new GtkApp(options, std::move(main), std::move(runtime).value()));
}

GtkApp::GtkApp(WindowOptions options, std::shared_ptr<GtkMainThread> main, std::optional<kb::runtime::Runtime> runtime)
    : options_(options),
      gtk_main_(main),
      main_(std::move(main)),
      runtime_(std::move(runtime)),
      desktop_(window_desktop()) {}

GtkApp::~GtkApp() = default;

kb::runtime::Handle GtkApp::runtime() const { return runtime_ ? runtime_->handle() : kb::runtime::Handle(); }

kb::util::Result<void, std::string> GtkApp::emit(std::string_view name, std::string payload) {
  if (!shell::valid_event_name(name)) {
    return kb::util::err(std::string("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
  }
  main_->post([this, event = std::string(name), payload = std::move(payload)] {
    if (!view_) return;
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert_value(&dict, "event", g_variant_new_string(event.c_str()));
    g_variant_dict_insert_value(&dict, "payload", g_variant_new_string(payload.c_str()));
    GVariant* args = g_variant_dict_end(&dict);
    const std::string body = deliver_function(kIpcObject);
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), -1, args, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value) g_object_unref(value);
          if (error) g_error_free(error);  // events are fire-and-forget
        },
        nullptr);
  });
  return {};
}

namespace {

// Whether the machine has a GPU the page could draw with: a DRM render node.
// Without one, WebKit's accelerated compositing runs OpenGL in software and
// composites the whole page again for every frame of an animation, which
// keeps a core busy while the station is on air; drawing without
// compositing repaints only what changed.
bool has_render_node() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().rfind("renderD", 0) == 0) return true;
  }
  return false;
}

}  // namespace

void GtkApp::build_window() {
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, KB_SHELL_SCHEME, on_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, KB_SHELL_SCHEME);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, KB_SHELL_SCHEME);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(Impl::on_automation_started), this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string script_text = bridge_script(kIpcObject);
  WebKitUserScript* script =
      webkit_user_script_new(script_text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-with-reply-received::ipc", G_CALLBACK(on_ipc_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "ipc", nullptr);

  // Given at construction, so that the page starts in the mode it keeps
  // rather than switching after it was created. Under WebDriver the view
  // keeps WebKit's default: its screenshot waits for the web process to
  // report a drawn frame, and without compositing that report intermittently
  // never comes (the screenshot hangs); only a WebDriver session takes
  // screenshots of the view.
  WebKitSettings* settings = webkit_settings_new();
  if (!options_.automation && !has_render_node()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                       "settings", settings, "is-controlled-by-automation",
                                       options_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "close", G_CALLBACK(Impl::on_view_close), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), "Kestrun Broadcaster");
  gtk_window_set_default_size(GTK_WINDOW(window_), 480, 720);
  GdkGeometry hints{};
  hints.min_width = 400;
  hints.min_height = 520;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  auto icon = embedded_icon_png();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  if (gdk_pixbuf_loader_write(loader, icon.data(), icon.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* full = gdk_pixbuf_loader_get_pixbuf(loader)) {
      GdkPixbuf* small = gdk_pixbuf_scale_simple(full, 32, 32, GDK_INTERP_BILINEAR);
      gtk_window_set_icon(GTK_WINDOW(window_), small);
      g_object_unref(small);
    }
  }
  g_object_unref(loader);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(Impl::on_delete), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(Impl::on_state), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(Impl::on_configure_or_focus), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(Impl::on_configure_or_focus), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(Impl::on_configure_or_focus), this);

  manage<shell::MainWindow>(std::make_shared<GtkMainWindow>(*this));
  webkit_web_view_load_uri(view_, (std::string(kAppOrigin) + "/").c_str());
}

int GtkApp::run() {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);  // ended only by the process's exit
  g_main_loop_unref(loop);
  return 0;
}

}  // namespace kestrun_broadcaster_app::window
