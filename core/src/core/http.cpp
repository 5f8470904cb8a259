#include "core/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

namespace kestrun_broadcaster_core::core {

namespace {

constexpr long kConnectTimeoutMs = 5'000;
constexpr std::size_t kMaxBody = 64 * 1024;

bool has_control_byte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

struct Transfer {
  std::string body;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::size_t room = kMaxBody - std::min(kMaxBody, t->body.size());
  t->body.append(data, std::min(n, room));
  return n;
}

}  // namespace

struct HttpClient::Shared {
  icecast::tls::TlsContext tls;
  std::string user_agent;

  static CURLcode on_tls_context(CURL*, void* ssl_ctx, void* user) {
    const auto* self = static_cast<const Shared*>(user);
    return self->tls.install_into(static_cast<SSL_CTX*>(ssl_ctx)) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
  }
};

util::Result<HttpClient, std::string> HttpClient::create(std::string_view user_agent,
                                                         const icecast::tls::TlsContext& tls) {
  if (has_control_byte(user_agent)) return util::err(std::string("the user agent holds a control character"));
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return HttpClient(std::make_shared<const Shared>(Shared{tls, std::string(user_agent)}));
}

util::Result<HttpReply, std::string> HttpClient::get(const std::string& url, std::string_view authorization,
                                                     std::chrono::milliseconds limit,
                                                     std::string_view user_agent) const {
  CURL* e = curl_easy_init();
  if (e == nullptr) return util::err(std::string(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
  Transfer transfer;
  curl_slist* headers = nullptr;
  if (!authorization.empty()) {
    headers = curl_slist_append(headers, ("Authorization: " + std::string(authorization)).c_str());
  }
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https,http");
  // HTTP/1.1 alone, so the TLS hello offers only "http/1.1".
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(e, CURLOPT_CAINFO, static_cast<char*>(nullptr));
  curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Shared::on_tls_context);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, shared_.get());
  const std::string agent = user_agent.empty() || has_control_byte(user_agent) ? shared_->user_agent
                                                                               : std::string(user_agent);
  curl_easy_setopt(e, CURLOPT_USERAGENT, agent.c_str());
  if (headers != nullptr) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  const CURLcode code = curl_easy_perform(e);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(e);
  if (headers != nullptr) curl_slist_free_all(headers);
  if (code != CURLE_OK) return util::err(std::string(curl_easy_strerror(code)));
  return HttpReply{status, std::move(transfer.body)};
}

}  // namespace kestrun_broadcaster_core::core
