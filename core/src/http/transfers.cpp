/*
 * Carries HTTP requests through one libcurl multi handle driven by a single thread. A request
 * wrapped in an exchange goes from send through the engine's queue to that thread, where start
 * checks and configures it, libcurl's callbacks fill its reply, and finish hands the reply to the
 * answer object. Requests refused early are answered from start itself. Ownership of the exchange
 * moves along this path, so the transfers need no lock; other threads touch only the queue, the
 * stop flag and libcurl's wake-up call. The engine's destructor joins the thread before it frees
 * the multi handle.
 */
#include "http/transfers.hpp"

#include "http/url.hpp"
#include "runtime/queue.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>

namespace kestrun_broadcaster_core::http {
namespace {

constexpr int kPollMs = 1000;  // how long the thread sleeps without a wake-up

// Clients may be created on several threads, and curl_global_init is not thread-safe in every
// libcurl build; the once flag lets one caller run it while the others wait.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// One request on its way through the thread: its transfer, its body and
// headers (which the library reads until the end), and what came back.
struct Exchange {
  // The easy handle goes first because it still points at the header list, which libcurl does not
  // copy.
  ~Exchange() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }

  // Dropping the answer object afterwards makes a second call do nothing.
  void answer() {
    if (answer_to) answer_to->give(reply);
    answer_to.reset();
  }

  Request request;
  std::size_t max_body = kMaxReplyBytes;
  bool cut_long_bodies = false;
  std::unique_ptr<Transfers::Answer> answer_to;
  Reply reply;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
};

}  // namespace

// Compares exactly, so a name with capitals finds nothing: on_header stores names in lower case.
std::optional<std::string> Reply::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::string Reply::transport_text() const {
  return std::string(unbuildable ? "error building request: " : "error sending request: ") +
         failure.value_or("no reply");
}

struct Transfers::Engine {
  Engine(icecast::tls::TlsContext t, std::string ua, Limits l)
      : tls(std::move(t)), user_agent(std::move(ua)), limits(l) {
    auto [s, r] = runtime::channel<std::unique_ptr<Exchange>>();
    tx = std::move(s);
    rx = std::move(r);
  }
  // The flag is set before the wake-up, so the woken thread sees it and leaves its loop. The
  // thread is not valid when create failed to spawn it; then only the multi handle is freed.
  ~Engine() {
    stopping.store(true);
    if (multi) curl_multi_wakeup(multi);
    if (thread.valid()) thread.join();
    if (multi) curl_multi_cleanup(multi);
  }

  void submit(std::unique_ptr<Exchange> ex) {
    // The queue lives as long as the thread's receiver; a refused send
    // destroys the exchange, and its waiting side learns the pool stopped.
    (void)tx->send(std::move(ex));
    // A wake-up sent while the thread is not polling makes its next poll return at once, so a
    // request queued just after the thread emptied the queue does not wait for the poll's
    // time-out.
    curl_multi_wakeup(multi);
  }

  void run();
  void start(std::unique_ptr<Exchange> ex);
  void finish(CURL* easy, CURLcode code);
  static void fail(Exchange& ex, CURLcode code);

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user);
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user);
  static CURLcode on_tls_context(CURL* easy, void* ssl_ctx, void* user);

  icecast::tls::TlsContext tls;
  std::string user_agent;
  Limits limits;
  CURLM* multi = nullptr;
  std::atomic<bool> stopping{false};
  std::optional<runtime::Sender<std::unique_ptr<Exchange>>> tx;
  std::optional<runtime::Receiver<std::unique_ptr<Exchange>>> rx;
  std::map<CURL*, std::unique_ptr<Exchange>> active;  // the thread's own
  util::JoinHandle thread;
};

// A body of exactly max_body bytes passes. With a limit of 1,048,576 and 1,040,000 bytes held, a
// chunk of 16,384 goes over: cutting appends the first 8,576 and still reports the whole chunk as
// taken, and later chunks append nothing. Without cutting, none of the chunk is kept.
std::size_t Transfers::Engine::on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  if (ex->reply.body.size() + n > ex->max_body) {
    if (ex->cut_long_bodies) {
      ex->reply.body.append(data, ex->max_body - ex->reply.body.size());
      return n;
    }
    ex->reply.too_large = true;
    return 0;  // ends the transfer with a write error
  }
  ex->reply.body.append(data, n);
  return n;
}

// libcurl calls this once per header line. "Content-Type: text/html" is stored as "content-type"
// and "text/html"; only the first colon splits, so values may hold more. The blank line that ends
// the head has no colon and is skipped.
std::size_t Transfers::Engine::on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new reply head (after an interim 1xx): only the last one counts.
    ex->reply.headers.clear();
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  ex->reply.headers.emplace_back(std::move(name), std::string(trim_blanks(line.substr(colon + 1))));
  return n;
}

CURLcode Transfers::Engine::on_tls_context(CURL*, void* ssl_ctx, void* user) {
  const auto* engine = static_cast<const Engine*>(user);
  return engine->tls.install_into(static_cast<SSL_CTX*>(ssl_ctx)) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

// Answers an exchange that never joined the pool, so its status stays 0. Only the two URL errors
// count as unbuildable; running out of memory reads as a sending error.
void Transfers::Engine::fail(Exchange& ex, CURLcode code) {
  ex.reply.failure = curl_easy_strerror(code);
  ex.reply.unbuildable = code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL;
  ex.answer();
}

void Transfers::Engine::start(std::unique_ptr<Exchange> ex) {
  ex->reply.url = ex->request.url;
  // Not even "host:port": a request must not go to a scheme guessed for it.
  if (!absolute_url(ex->request.url)) return fail(*ex, CURLE_URL_MALFORMAT);
  // A value from outside that slipped past its client's own check must still
  // not end a header line and start another.
  if (!header_lines_safe(ex->request.header_lines) ||
      (ex->request.user_agent && !util::is_header_safe(*ex->request.user_agent))) {
    ex->reply.failure = "a header value holds a control character";
    ex->reply.unbuildable = true;
    ex->answer();
    return;
  }
  CURL* e = curl_easy_init();
  if (e == nullptr) return fail(*ex, CURLE_OUT_OF_MEMORY);
  ex->easy = e;
  ex->max_body = limits.max_body;
  ex->cut_long_bodies = limits.cut_long_bodies;
  for (const auto& line : ex->request.header_lines) ex->headers = curl_slist_append(ex->headers, line.c_str());

  curl_easy_setopt(e, CURLOPT_URL, ex->request.url.c_str());
  // absolute_url accepts schemes other than these two; such a transfer ends with
  // CURLE_UNSUPPORTED_PROTOCOL, which finish marks as unbuildable.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(e, CURLOPT_DEFAULT_PROTOCOL, "https");
  if (limits.protocol == Protocol::Http2OverTls) {
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // Waits for a connection being set up to show whether it can multiplex, instead of opening
    // another one to the same host.
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  }
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its time-outs, which would affect the whole
  // multi-threaded process.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Headers carry tokens: the library never prints its traffic.
  curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  // libcurl takes 0 here as no time limit at all.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(ex->request.limit.value_or(limits.request).count()));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(limits.idle.count()));
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // Trust: the context's store, installed into every TLS context; the
  // library's own CA file and folder are never read.
  curl_easy_setopt(e, CURLOPT_CAINFO, static_cast<char*>(nullptr));
  curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 demands that the certificate names the host being contacted.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Engine::on_tls_context);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
  // libcurl copies string options, so this temporary may die at the end of the statement.
  curl_easy_setopt(e, CURLOPT_USERAGENT, ex->request.user_agent.value_or(user_agent).c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, ex->headers);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Engine::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, ex.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Engine::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, ex.get());
  curl_easy_setopt(e, CURLOPT_PRIVATE, ex.get());
  if (ex->request.post) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // The explicit size lets the body hold zero bytes. libcurl keeps only the pointer to the body,
    // so the exchange must own it until the transfer ends.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(ex->request.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, ex->request.body.data());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }

  if (curl_multi_add_handle(multi, e) != CURLM_OK) return fail(*ex, CURLE_FAILED_INIT);
  // Moving the pointer leaves the exchange at the same address, so the raw pointers given to the
  // callbacks stay good while the map owns it.
  active.emplace(e, std::move(ex));
}

// The code arrives by value because removing the handle invalidates the message it came from. The
// status is read before the exchange goes out of scope and frees the handle. A body refused for
// its size also ends here with a failure text, beside its real status.
void Transfers::Engine::finish(CURL* easy, CURLcode code) {
  auto it = active.find(easy);
  if (it == active.end()) return;
  std::unique_ptr<Exchange> ex = std::move(it->second);
  active.erase(it);
  curl_multi_remove_handle(multi, easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  ex->reply.status = status;
  if (code != CURLE_OK) ex->reply.failure = curl_easy_strerror(code);
  ex->reply.unbuildable = code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL;
  ex->answer();
}

void Transfers::Engine::run() {
  while (!stopping.load()) {
    while (auto next = rx->try_recv()) start(std::move(next).value());
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
    }
    // Sleeps until a socket is ready, a time-out falls due or a call wakes it.
    curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
  }
  // What is still under way is given up; each waiting side learns it.
  for (auto& [easy, ex] : active) curl_multi_remove_handle(multi, easy);
  // Destroys the exchanges without calling answer, and frees the easy handles, which had to leave
  // the multi handle first.
  active.clear();
  rx.reset();
}

util::Result<Transfers, std::string> Transfers::create(std::string_view thread_name, std::string_view user_agent,
                                                       const icecast::tls::TlsContext& tls, Limits limits) {
  KB_TRY_VOID(check_user_agent(user_agent));
  global_init();
  auto engine = std::make_shared<Engine>(tls, std::string(user_agent), limits);
  engine->multi = curl_multi_init();
  if (engine->multi == nullptr) return util::err(std::string("http client: cannot create the transfer pool"));
  curl_multi_setopt(engine->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  // The thread gets a raw pointer: a shared one would keep the engine alive from within, and the
  // destructor that stops the thread would not run.
  Engine* raw = engine.get();
  auto thread = util::spawn(std::string(thread_name), [raw] { raw->run(); });
  if (!thread) return util::err("http client: " + thread.error());
  engine->thread = std::move(thread).value();
  return Transfers(std::move(engine));
}

void Transfers::send(Request request, std::unique_ptr<Answer> answer) const {
  auto ex = std::make_unique<Exchange>();
  ex->request = std::move(request);
  ex->answer_to = std::move(answer);
  engine_->submit(std::move(ex));
}

}  // namespace kestrun_broadcaster_core::http
