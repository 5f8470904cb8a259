#include "support/standalone_support.hpp"

#include "support/child_process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace standalone_test {

api::ServerProfile icecast_profile(const kb_test::IcecastServer& server, std::string mount, std::uint32_t bitrate,
                                   bool tls) {
  api::ServerProfile p;
  p.name = "icecast " + mount;
  p.host = "127.0.0.1";
  p.port = tls ? server.tls_port() : server.plain_port();
  p.tls = tls;
  p.mount = std::move(mount);
  p.bitrate = bitrate;
  return p;
}

api::ServerProfile shoutcast_profile(const kb_test::IcecastServer& server, std::uint32_t bitrate) {
  api::ServerProfile p;
  p.name = "shoutcast";
  p.kind = api::ServerKind::Shoutcast1;
  p.host = "127.0.0.1";
  p.port = server.shoutcast_port();
  p.bitrate = bitrate;
  return p;
}

namespace {

// One read of the status page; nothing when it did not answer in time or
// could not be read, which is not the same as a page listing no source.
std::optional<std::map<std::string, std::string>> read_sources(const kb_test::IcecastServer& server) {
  httplib::Client client("127.0.0.1", server.plain_port());
  client.set_connection_timeout(std::chrono::seconds(2));
  client.set_read_timeout(std::chrono::seconds(2));
  auto reply = client.Get("/status-json.xsl");
  if (!reply || reply->status != 200) return std::nullopt;
  const auto doc = nlohmann::json::parse(reply->body, nullptr, false);
  if (doc.is_discarded() || !doc.contains("icestats")) return std::nullopt;
  std::map<std::string, std::string> out;
  const auto& stats = doc["icestats"];
  if (!stats.contains("source")) return out;
  auto sources = stats["source"];
  if (sources.is_object()) sources = nlohmann::json::array({sources});
  for (const auto& s : sources) {
    const std::string url = s.value("listenurl", std::string());
    // "http://host:port/mount": the mount is what follows the third "/".
    std::size_t at = url.find("//");
    at = at == std::string::npos ? std::string::npos : url.find('/', at + 2);
    if (at == std::string::npos) continue;
    std::string start;
    if (s.contains("stream_start_iso8601")) start = s["stream_start_iso8601"].get<std::string>();
    else if (s.contains("stream_start")) start = s["stream_start"].dump();
    out[url.substr(at)] = start;
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> listed_sources(const kb_test::IcecastServer& server) {
  // A busy machine can keep the server from answering within one read's
  // time-out; that is asked again, never taken for an empty list. A page
  // that never answers fails the test: "the source has gone" is only read
  // from a page that listed the sources it has.
  std::optional<std::map<std::string, std::string>> listed;
  kb_test::eventually([&] { return (listed = read_sources(server)).has_value(); }, std::chrono::seconds(60));
  if (!listed) {
    ADD_FAILURE() << "icecast2's status page on port " << server.plain_port() << " did not answer for a minute";
    throw std::runtime_error("icecast2's status page did not answer");
  }
  return *listed;
}

Heard listen(const kb_test::IcecastServer& server, const std::string& mount, std::size_t bytes) {
  Heard heard;
  std::string body;
  httplib::Client client("127.0.0.1", server.plain_port());
  client.set_connection_timeout(std::chrono::seconds(10));
  client.set_read_timeout(std::chrono::seconds(20));
  // Ended by the receiver once enough has come: the stream itself never ends.
  (void)client.Get(
      mount,
      [&](const httplib::Response& reply) {
        for (const auto& [name, value] : reply.headers) {
          std::string lower = name;
          for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          heard.head[lower] = value;
        }
        return reply.status == 200;
      },
      [&](const char* data, std::size_t size) {
        body.append(data, size);
        return body.size() < bytes;
      });
  namespace mp3frame = kestrun_broadcaster_core::encoder::mp3frame;
  mp3frame::Mp3Framer framer;
  std::vector<mp3frame::Frame> frames;
  framer.push({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}, frames);
  for (const auto& f : frames) {
    if (auto header = mp3frame::FrameHeader::parse(f.bytes())) heard.frames.push_back(*header);
  }
  return heard;
}

double decoded_level(const kb_test::IcecastServer& server, const std::string& mount, int frames) {
  kb_test::ChildProcess::Options options;
  options.pipe_stdout = true;
  kb_test::ChildProcess mpg123({kb_test::find_program("mpg123").string(), "-q", "-m", "-s", "-n",
                                std::to_string(frames),
                                "http://127.0.0.1:" + std::to_string(server.plain_port()) + mount},
                               options);
  std::string raw;
  try {
    raw = mpg123.read_all(std::chrono::seconds(20));
  } catch (const std::exception&) {
  }
  mpg123.stop();
  std::vector<std::int16_t> samples(raw.size() / 2);
  std::memcpy(samples.data(), raw.data(), samples.size() * 2);
  const std::size_t skip = 22050;
  if (samples.size() <= skip) return 0;
  double sum = 0;
  for (std::size_t i = skip; i < samples.size(); ++i) sum += (samples[i] / 32768.0) * (samples[i] / 32768.0);
  return std::sqrt(sum / static_cast<double>(samples.size() - skip));
}

}  // namespace standalone_test
