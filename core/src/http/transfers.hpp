#pragma once
// The HTTP clients' common transport: one libcurl transfer pool per client,
// driven on a thread of the client's own, with the client's time limits and
// its pool of kept-alive connections.
//
// A request is handed over through a channel and its reply answered on that
// thread, so run-time tasks await it (`runtime::async_recv`) without ever
// blocking a worker and plain threads may block on it. Replies are read whole
// into memory up to a limit (1 MiB unless the client says otherwise). Trust comes from a `TlsContext` alone,
// installed into every TLS context libcurl makes; its own CA file and folder
// are never read. Redirects are never followed. Headers often carry a token:
// libcurl never prints its traffic here, and nothing here logs.
//
// Which URLs a client may send to is the client's own rule; this layer sends
// to any absolute http or https URL.

#include "icecast/tls.hpp"
#include "runtime/oneshot.hpp"
#include "util/result.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrun_broadcaster_core::http {

inline constexpr std::size_t kMaxReplyBytes = std::size_t{1} << 20;

enum class Protocol {
  // "h2" then "http/1.1" offered over TLS; plain http speaks HTTP/1.1.
  Http2OverTls,
  // HTTP/1.1 alone, so a TLS hello offers only "http/1.1".
  Http11,
};

struct Limits {
  std::chrono::milliseconds connect{10'000};  // name resolution, TCP and TLS
  std::chrono::milliseconds request{20'000};  // from the start to the reply's last byte
  std::chrono::seconds idle{50};              // a pooled connection unused this long is not reused
  Protocol protocol = Protocol::Http2OverTls;
  // Replies are read up to this many bytes. A longer one is not read further
  // and marked `too_large`, unless `cut_long_bodies`: then the rest is read
  // and dropped, and the reply counts as whole.
  std::size_t max_body = kMaxReplyBytes;
  bool cut_long_bodies = false;
};

struct Request {
  std::string url;
  bool post = false;  // otherwise GET
  std::string body;   // POST only
  // "Name: value" lines; "Name:" keeps the library from adding a header of its own.
  std::vector<std::string> header_lines;
  // This request's own whole-request limit and user agent instead of the client's.
  std::optional<std::chrono::milliseconds> limit = std::nullopt;
  std::optional<std::string> user_agent = std::nullopt;
};

// What came back for one request.
struct Reply {
  std::string url;
  long status = 0;  // 0: no reply head arrived
  // The library's text for a transfer that did not end cleanly: before the
  // head it is a transport failure, after it the body was cut short.
  std::optional<std::string> failure;
  bool unbuildable = false;  // the URL is not absolute or not http(s)
  // The final reply's header fields: names in lower case, values without the
  // blanks around them, in the order received.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool too_large = false;  // over the client's `max_body`: the rest was not read

  // The first field with this (lower-case) name.
  std::optional<std::string> header(std::string_view name) const;
  // "error building request: {}" or "error sending request: {}" with the
  // library's text, which never holds the URL.
  std::string transport_text() const;
};

class Transfers {
public:
  // Gets the answer of one request on the pool's thread. Destroyed without
  // being given when the pool stops first.
  struct Answer {
    virtual ~Answer() = default;
    virtual void give(const Reply& reply) = 0;
  };

  // Starts the thread `thread_name`. Fails with "http client: {}" for a user
  // agent holding a control character other than tab, or when the pool or
  // its thread cannot be made.
  static util::Result<Transfers, std::string> create(std::string_view thread_name, std::string_view user_agent,
                                                     const icecast::tls::TlsContext& tls, Limits limits);

  void send(Request request, std::unique_ptr<Answer> answer) const;

  // `read(const Reply&)` runs on the pool's thread and its value is the
  // answer. A receiver that learns `Closed` saw the pool stop first.
  template <typename T, typename F>
  runtime::OneshotReceiver<T> send(Request request, F read) const {
    auto [tx, rx] = runtime::oneshot<T>();
    send(std::move(request), std::make_unique<TypedAnswer<T, F>>(std::move(tx), std::move(read)));
    return std::move(rx);
  }

  struct Engine;

private:
  template <typename T, typename F>
  struct TypedAnswer final : Answer {
    TypedAnswer(runtime::OneshotSender<T> s, F f) : sender(std::move(s)), read(std::move(f)) {}
    void give(const Reply& reply) override { (void)sender.send(read(reply)); }
    runtime::OneshotSender<T> sender;
    F read;
  };

  explicit Transfers(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
  std::shared_ptr<Engine> engine_;  // shared by copies; its thread ends with the last
};

}  // namespace kestrun_broadcaster_core::http
