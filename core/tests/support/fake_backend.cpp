#include "support/fake_backend.hpp"

#include <httplib.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kb_test {

namespace {
constexpr std::string_view kApi = "/api/v3/broadcaster/";

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}
}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

struct FakeBackend::Impl {
  // The server's threads record and read the script; the test reads the records.
  mutable std::mutex mutex;
  std::map<std::string, ScriptedReply> script;
  std::vector<RecordedRequest> requests;
  std::vector<std::vector<std::string>> alpn;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;

  static int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                         unsigned int inlen, void* arg) {
    auto* self = static_cast<Impl*>(arg);
    std::vector<std::string> offered;
    for (unsigned int i = 0; i < inlen;) {
      const unsigned int n = in[i];
      if (i + 1 + n > inlen) break;
      offered.emplace_back(reinterpret_cast<const char*>(in + i + 1), n);
      i += 1 + n;
    }
    {
      std::lock_guard guard(self->mutex);
      self->alpn.push_back(offered);
    }
    // The server speaks HTTP/1.1 only.
    for (unsigned int i = 0; i < inlen;) {
      const unsigned int n = in[i];
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), n) == "http/1.1") {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(n);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + n;
    }
    return SSL_TLSEXT_ERR_NOACK;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.body = req.body;
    for (const auto& [k, v] : req.headers) {
      // The library adds these of its own.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      rec.headers.emplace_back(lower(k), v);
    }
    ScriptedReply reply{404, "", "text/plain", std::chrono::milliseconds(0), {}, std::chrono::milliseconds(0)};
    {
      std::lock_guard guard(mutex);
      requests.push_back(std::move(rec));
      if (req.path.rfind(kApi, 0) == 0) {
        auto it = script.find(req.path.substr(kApi.size()));
        if (it != script.end()) reply = it->second;
      }
    }
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k.c_str(), v);
    if (reply.body_stall.count() > 0) {
      const std::size_t half = reply.body.size() / 2;
      res.set_content_provider(reply.body.size(), reply.content_type,
                               [body = reply.body, half, stall = reply.body_stall](
                                   std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset == 0) return sink.write(body.data(), half);
                                 std::this_thread::sleep_for(stall);
                                 return sink.write(body.data() + offset, body.size() - offset);
                               });
    } else if (!reply.body.empty()) {
      res.set_content(reply.body, reply.content_type.c_str());
    }
  }
};

FakeBackend::FakeBackend(TestCa& ca) : impl_(std::make_unique<Impl>()), tls_(true) {
  const IssuedCert cert = ca.issue({"127.0.0.1", "::1", "localhost"}, "backend");
  Impl* impl = impl_.get();
  impl_->server = std::make_unique<httplib::SSLServer>([&cert, impl](SSL_CTX& ctx) {
    if (SSL_CTX_use_certificate_chain_file(&ctx, cert.cert_file.c_str()) != 1) return false;
    if (SSL_CTX_use_PrivateKey_file(&ctx, cert.key_file.c_str(), SSL_FILETYPE_PEM) != 1) return false;
    SSL_CTX_set_alpn_select_cb(&ctx, &Impl::select_alpn, impl);
    return true;
  });
  start();
}

FakeBackend::FakeBackend() : impl_(std::make_unique<Impl>()), tls_(false) {
  impl_->server = std::make_unique<httplib::Server>();
  start();
}

void FakeBackend::start() {
  auto& server = *impl_->server;
  if (!server.is_valid()) throw std::runtime_error("fake backend: server set-up failed");
  Impl* impl = impl_.get();
  const auto handler = [impl](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); };
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.set_payload_max_length(4u << 20);
  port_ = server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake backend: cannot bind 127.0.0.1");
  impl_->thread = std::thread([impl] { impl->server->listen_after_bind(); });
}

FakeBackend::~FakeBackend() {
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeBackend::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void FakeBackend::script(const std::string& endpoint, ScriptedReply reply) {
  std::lock_guard guard(impl_->mutex);
  impl_->script[endpoint] = std::move(reply);
}

std::vector<RecordedRequest> FakeBackend::requests() const {
  std::lock_guard guard(impl_->mutex);
  return impl_->requests;
}

std::vector<std::vector<std::string>> FakeBackend::alpn_offers() const {
  std::lock_guard guard(impl_->mutex);
  return impl_->alpn;
}

}  // namespace kb_test
