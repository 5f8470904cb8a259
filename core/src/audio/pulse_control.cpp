/*
 * Talks to the sound server over a blocking Unix socket, one request and then its reply.
 * connect_to opens the socket, sets the time limits and performs the handshake, which fixes the
 * protocol version handed to the later decoders; state and default_source then number their
 * requests from 2. They all go through exchange, which frames and sends the payload, reads a
 * descriptor and a packet, and strips the reply's head. An error in the middle leaves the position
 * in the byte stream unknown, which is why a failed connection cannot be used further.
 */
#include "audio/pulse_control.hpp"

#include "audio/pulse_socket.hpp"

#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kestrun_broadcaster_core::audio::pulse {

namespace {

constexpr std::size_t kReadChunk = 8192;

// With the socket limits set, a send or recv that runs out of time fails with EAGAIN, whose system
// text would not mention a timeout.
std::string system_text(int error) {
  if (error == EAGAIN || error == EWOULDBLOCK) {
    return fmt::format("no answer within {} s", kSocketTimeout.count());
  }
  return std::strerror(error);
}

std::string request_error(const std::string& text) { return fmt::format("PulseAudio request: {}", text); }
std::string reply_error(const std::string& text) { return fmt::format("PulseAudio reply: {}", text); }

}  // namespace

util::Result<Control, std::string> Control::connect() {
  auto socket = locate_socket();
  if (!socket) return util::err(std::string("no PulseAudio socket"));
  return connect_to(*socket, read_cookie());
}

util::Result<Control, std::string> Control::connect_to(const std::filesystem::path& socket, std::string_view cookie) {
  const auto fail = [&](int error) { return util::err(fmt::format("PulseAudio {}: {}", socket.string(), std::strerror(error))); };
  util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(errno);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = socket.string();
  // Equal length is refused too, because the terminating zero needs a place: with Linux's 108-byte
  // field the longest path is 107 characters.
  if (path.size() >= sizeof addr.sun_path) return fail(ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(errno);
  timeval limit{};
  limit.tv_sec = kSocketTimeout.count();
  // Without the limits a hung server would hold the caller for good; failing
  // to set them is not worth refusing the connection for.
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

  Control c(std::move(fd));
  c.buffer_.reserve(kReadChunk);
  const auto cookie_bytes =
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(cookie.data()), cookie.size());
  KB_TRY(auto auth_body, c.exchange(auth_request(cookie_bytes), 0));
  auto server_version = decode_auth_reply(auth_body);
  if (!server_version) return util::err(reply_error(server_version.error()));
  // Both sides speak the lower of the two versions. The decoders choose fields by it, so a wrong
  // value here would misread the lists.
  c.version_ = std::min<std::uint16_t>(*server_version, kMaxVersion);
  KB_TRY(auto name_body, c.exchange(client_name_request(1), 1));
  // The client's index is not kept; decoding just confirms that the reply is well formed.
  if (auto index = decode_client_name_reply(name_body, c.version_); !index) {
    return util::err(reply_error(index.error()));
  }
  c.seq_ = 2;
  return c;
}

// The five lists come from separate round trips, so something may change in between: a stream can
// name a sink or client that its list does not contain.
util::Result<PaState, std::string> Control::state() {
  PaState s;
  const auto ask = [this](std::uint32_t cmd) {
    const std::uint32_t seq = seq_++;
    return exchange(simple_request(cmd, seq), seq);
  };
  // Puts the reply prefix on decoder errors; errors from exchange already carry theirs.
  const auto decoded = [](auto result) -> util::Result<typename decltype(result)::value_type, std::string> {
    if (!result) return util::err(reply_error(result.error()));
    return std::move(result).value();
  };
  KB_TRY(auto server_body, ask(command::GetServerInfo));
  KB_TRY(s.server, decoded(decode_server_info(server_body, version_)));
  KB_TRY(auto sinks_body, ask(command::GetSinkInfoList));
  KB_TRY(s.sinks, decoded(decode_sinks(sinks_body, version_)));
  KB_TRY(auto sources_body, ask(command::GetSourceInfoList));
  KB_TRY(s.sources, decoded(decode_sources(sources_body, version_)));
  KB_TRY(auto inputs_body, ask(command::GetSinkInputInfoList));
  KB_TRY(s.sink_inputs, decoded(decode_sink_inputs(inputs_body, version_)));
  KB_TRY(auto clients_body, ask(command::GetClientInfoList));
  KB_TRY(s.clients, decoded(decode_clients(clients_body, version_)));
  return s;
}

util::Result<SourceInfo, std::string> Control::default_source() {
  const std::uint32_t seq = seq_++;
  KB_TRY(auto body, exchange(source_by_name_request(seq, "@DEFAULT_SOURCE@"), seq));
  auto sources = decode_sources(body, version_);
  if (!sources) return util::err(reply_error(sources.error()));
  // The reply for one source has the layout of a list entry, so the list decoder serves here. It
  // accepts an empty body as an empty list, which this check turns into an error.
  if (sources->size() != 1) {
    return util::err(reply_error(fmt::format("{} sources where one was asked for", sources->size())));
  }
  return std::move(sources->front());
}

util::Result<std::vector<std::uint8_t>, std::string> Control::exchange(const std::vector<std::uint8_t>& payload,
                                                                       std::uint32_t seq) {
  KB_TRY_VOID(write_all(frame_packet(payload)));
  std::uint8_t descriptor[kDescriptorLength];
  KB_TRY_VOID(read_exact(descriptor, sizeof descriptor));
  // Validates the announced length before the packet's buffer is allocated.
  auto length = packet_length(descriptor);
  if (!length) return util::err(reply_error(length.error()));
  std::vector<std::uint8_t> packet(*length);
  KB_TRY_VOID(read_exact(packet.data(), packet.size()));
  // A refusal by the server surfaces here as a failed head, for example "PulseAudio reply: the
  // server answered: access denied (error 1)".
  auto head = read_reply_head(packet);
  if (!head) return util::err(reply_error(head.error()));
  if (head->seq != seq) return util::err(fmt::format("PulseAudio reply out of order ({} != {})", head->seq, seq));
  // Command and sequence number are tagged 32-bit values of 5 bytes each, so 10 bytes are cut off.
  packet.erase(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(head->body));
  return packet;
}

util::Result<void, std::string> Control::write_all(const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // send may accept just a part, hence the loop. Without MSG_NOSIGNAL, a server that has gone
    // away would raise SIGPIPE, which ends the process by default, instead of returning an error.
    const ssize_t n = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::err(request_error(system_text(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

util::Result<void, std::string> Control::read_exact(std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    // Leftover bytes are served before the socket is asked again. If 20 bytes are wanted and recv
    // brings 300, 280 stay for the next call.
    if (!buffer_.empty()) {
      const std::size_t take = std::min(n, buffer_.size());
      std::memcpy(out, buffer_.data(), take);
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(take));
      out += take;
      n -= take;
      continue;
    }
    std::uint8_t chunk[kReadChunk];
    const ssize_t got = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return util::err(reply_error(system_text(errno)));
    }
    // Zero means the peer closed. Without this check the buffer would stay empty and the loop
    // would spin.
    if (got == 0) return util::err(reply_error("the server closed the connection"));
    // buffer_ is empty at this point, so nothing unread is overwritten.
    buffer_.assign(chunk, chunk + got);
  }
  return {};
}

}  // namespace kestrun_broadcaster_core::audio::pulse
