/*
 * Serves a Unix socket on a background thread so that a client can be tested against scripted
 * answers. The constructor binds and listens before it starts the thread, so a client may connect
 * as soon as it returns. For each packet the thread reads a descriptor, then the payload whose
 * length it gives, records the request under the lock and sends what the callback returns. One
 * byte in the wake pipe ends both the wait for a client and a blocked read, which lets the
 * destructor join.
 */
#include "pulse/fake_pulse.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace kb_pulse_test {

namespace {

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

enum class Read { Ok, Closed, Woken };

// Reads exactly n bytes unless the peer closes or `wake` fires first.
Read read_exact(int fd, int wake, std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) return Read::Woken;
    if (p[1].revents != 0) return Read::Woken;
    const ssize_t got = ::read(fd, out, n);
    if (got <= 0) return Read::Closed;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return Read::Ok;
}

}  // namespace

FakePulse::FakePulse(Answer answer) : path_(dir_ / "native"), answer_(std::move(answer)) {
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 4) != 0 ||
      ::pipe(wake_) != 0) {
    throw std::runtime_error("fake sound server: cannot listen");
  }
  thread_ = std::thread([this] { run(); });
}

FakePulse::~FakePulse() {
  // The byte is never read back, so the pipe stays readable for whichever poll the thread reaches
  // next.
  const char c = 1;
  (void)::write(wake_[1], &c, 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::vector<Request> FakePulse::requests() const {
  std::lock_guard guard(lock_);
  return requests_;
}

void FakePulse::run() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) <= 0 || p[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    Read got = Read::Ok;
    while (got == Read::Ok) {
      std::uint8_t descriptor[pulse::kDescriptorLength];
      got = read_exact(fd, wake_[0], descriptor, sizeof descriptor);
      std::vector<std::uint8_t> payload(got == Read::Ok ? be32(descriptor) : 0);
      if (got == Read::Ok) got = read_exact(fd, wake_[0], payload.data(), payload.size());
      if (got != Read::Ok) break;
      Request r;
      // Ten bytes are two tagged u32 values: a tag at 0, the command at 1 to 4, a tag at 5 and the
      // sequence number at 6 to 9. A shorter payload is still recorded and answered, with both
      // left at zero.
      if (payload.size() >= 10) {
        r.command = be32(payload.data() + 1);
        r.seq = be32(payload.data() + 6);
        r.body.assign(payload.begin() + 10, payload.end());
      }
      {
        std::lock_guard guard(lock_);
        requests_.push_back(r);
      }
      if (auto out = answer_(r)) {
        const auto packet = pulse::frame_packet(*out);
        if (::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) < 0) break;
      }
    }
    ::close(fd);
    // A failed send leaves the loop with got still Ok, so closed_ is not set and the next client
    // is accepted.
    if (got == Read::Closed) closed_.store(true);
    if (got == Read::Woken) return;
  }
}

std::optional<std::vector<std::uint8_t>> FakePulse::polite(const Request& r, std::uint16_t version) {
  if (r.command == pulse::command::Auth) return reply(r.seq, pulse::TagWriter().u32(version));
  if (r.command == pulse::command::SetClientName) return reply(r.seq, pulse::TagWriter().u32(7));
  return reply(r.seq);
}

std::vector<std::uint8_t> FakePulse::reply(std::uint32_t seq, const pulse::TagWriter& fields) {
  pulse::TagWriter w;
  w.u32(pulse::command::Reply).u32(seq);
  std::vector<std::uint8_t> out = w.bytes();
  out.insert(out.end(), fields.bytes().begin(), fields.bytes().end());
  return out;
}

std::vector<std::uint8_t> FakePulse::error(std::uint32_t seq, std::uint32_t code) {
  pulse::TagWriter w;
  w.u32(pulse::command::Error).u32(seq).u32(code);
  return w.bytes();
}

}  // namespace kb_pulse_test
