// The application handle for tests and tools without a display. Its main
// thread is a GLib loop of its own, so code that posts to the main thread and
// expects GLib sources there behaves as under the window, and the tests
// exercise the same paths the real program takes.

#include "app/headless.hpp"

#include "log/log.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/queue.hpp"

#include <glib.h>

#include <atomic>
#include <exception>
#include <utility>

namespace kestrun_broadcaster_app {

namespace kb = kestrun_broadcaster_core;

namespace {

const kb::log::Target LOG{"kestrun_broadcaster_app::app"};

using Job = std::function<void()>;

void run_job(Job& job) {
  try {
    job();
  } catch (const std::exception& e) {
    LOG.error("main-thread job failed: {}", e.what());
  } catch (...) {
    LOG.error("main-thread job failed");
  }
}

}  // namespace

// A GLib main context run by a loop on the thread "main". A posted job goes
// into the kit's queue, and an idle source attached to the context (which
// GLib allows from any thread) has the loop drain it: the job itself passes
// only through the queue, whose lock orders it for the sanitizers too.
class GlibMainThread final : public MainThread {
public:
  GlibMainThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    auto [tx, rx] = kb::runtime::channel<Job>();
    jobs_tx_.emplace(std::move(tx));
    jobs_rx_.emplace(std::move(rx));
  }
  ~GlibMainThread() override {
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  GlibMainThread(const GlibMainThread&) = delete;
  GlibMainThread& operator=(const GlibMainThread&) = delete;

  kb::util::Result<void, std::string> run() {
    auto [id_tx, id_rx] = kb::runtime::oneshot<std::thread::id>();
    auto thread = kb::util::spawn("main", [this, tx = std::make_shared<decltype(id_tx)>(std::move(id_tx))] {
      g_main_context_push_thread_default(context_);
      (void)tx->send(std::this_thread::get_id());
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    if (!thread) return kb::util::err(std::move(thread).error());
    thread_ = std::move(thread).value();
    auto id = id_rx.recv();
    if (!id) return kb::util::err(std::string("the main loop's thread ended at once"));
    id_ = *id;
    return {};
  }

  // Runs the jobs posted so far, then ends the loop and its thread; later
  // posts are dropped. The end comes as a source of its own: a quit asked
  // before the loop runs would be lost.
  void stop() {
    if (thread_.valid()) {
      GSource* source = g_idle_source_new();
      g_source_set_priority(source, G_PRIORITY_DEFAULT);
      g_source_set_callback(source, quit, loop_, nullptr);
      g_source_attach(source, context_);
      g_source_unref(source);
      thread_.join();
    }
    closed_.store(true);
  }

  void post(Job job) override {
    if (closed_.load()) return;
    if (!jobs_tx_->send(std::move(job))) return;
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, drain, this, nullptr);
    g_source_attach(source, context_);
    g_source_unref(source);
  }

  bool is_current() const override { return std::this_thread::get_id() == id_; }
  std::thread::id id() const { return id_; }

private:
  // Runs every job queued so far, in order; on the main thread.
  static gboolean drain(gpointer self) {
    auto& rx = *static_cast<GlibMainThread*>(self)->jobs_rx_;
    for (auto job = rx.try_recv(); job; job = rx.try_recv()) run_job(*job);
    return G_SOURCE_REMOVE;
  }

  static gboolean quit(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }

  GMainContext* context_;
  GMainLoop* loop_;
  kb::util::JoinHandle thread_;
  std::thread::id id_;
  std::atomic<bool> closed_{false};
  std::optional<kb::runtime::Sender<Job>> jobs_tx_;
  std::optional<kb::runtime::Receiver<Job>> jobs_rx_;
};

kb::util::Result<std::unique_ptr<HeadlessApp>, std::string> HeadlessApp::start(Emitter emitter, std::size_t workers,
                                                                                  std::string runtime_name) {
  auto main = std::make_shared<GlibMainThread>();
  KB_TRY_VOID(main->run());
  auto runtime = kb::runtime::Runtime::multi_thread(workers, std::move(runtime_name));
  if (!runtime) {
    main->stop();
    return kb::util::err(std::move(runtime).error());
  }
  return std::unique_ptr<HeadlessApp>(new HeadlessApp(std::move(emitter), std::move(main), std::move(runtime).value()));
}

HeadlessApp::HeadlessApp(Emitter emitter, std::shared_ptr<GlibMainThread> main,
                         std::optional<kb::runtime::Runtime> runtime)
    : emitter_(std::move(emitter)), glib_(main), main_(std::move(main)), runtime_(std::move(runtime)) {}

HeadlessApp::~HeadlessApp() {
  runtime_.reset();
  glib_->stop();
}

kb::runtime::Handle HeadlessApp::runtime() const { return runtime_ ? runtime_->handle() : kb::runtime::Handle(); }

kb::util::Result<void, std::string> HeadlessApp::emit(std::string_view name, std::string payload) {
  if (!emitter_) return kb::util::err(std::string("no window to send events to"));
  return emitter_(name, std::move(payload));
}

void HeadlessApp::run_on_main(std::function<void()> job) {
  auto [tx, rx] = kb::runtime::oneshot<bool>();
  auto done = std::make_shared<decltype(tx)>(std::move(tx));
  main_->post([job = std::move(job), done] {
    job();
    (void)done->send(true);
  });
  (void)rx.recv();
}

std::thread::id HeadlessApp::main_thread_id() const { return glib_->id(); }

}  // namespace kestrun_broadcaster_app
