#pragma once
// The program's own blocking connection to the sound server: one request,
// then exactly its reply, on the calling thread, over the located socket. It
// authenticates, names the program and reads snapshots of the server's state.
// Every read and every write waits at most 3 s, so a hung server holds the
// caller no longer than that per step. Owned by one thread at a time; after a
// failed request it must not be used again.

#include "audio/pulse_proto.hpp"
#include "util/file_reader.hpp"
#include "util/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun_broadcaster_core::audio::pulse {

inline constexpr std::chrono::seconds kSocketTimeout{3};

class Control {
public:
  // Locates the socket and the cookie as the environment says, then
  // `connect_to`. "no PulseAudio socket" when there is none.
  static util::Result<Control, std::string> connect();
  // Connects to `socket`, authenticates with `cookie` (sequence 0) and sends
  // the client name (sequence 1). Errors: "PulseAudio {}: {}" (path, system
  // error), "PulseAudio request: {}", "PulseAudio reply: {}", "PulseAudio
  // reply out of order ({} != {})".
  static util::Result<Control, std::string> connect_to(const std::filesystem::path& socket, std::string_view cookie);

  Control(Control&&) noexcept = default;
  Control& operator=(Control&&) noexcept = default;

  // The five state requests in order; nothing is returned unless all of
  // them are answered.
  util::Result<PaState, std::string> state();
  // The server's default source, asked for by name.
  util::Result<SourceInfo, std::string> default_source();

  std::uint32_t seq() const { return seq_; }
  std::uint16_t version() const { return version_; }

private:
  explicit Control(util::UniqueFd fd) : fd_(std::move(fd)) {}

  // Sends one request with the next sequence number and returns the body of
  // its reply.
  util::Result<std::vector<std::uint8_t>, std::string> exchange(const std::vector<std::uint8_t>& payload,
                                                                std::uint32_t seq);
  util::Result<void, std::string> write_all(const std::vector<std::uint8_t>& bytes);
  util::Result<void, std::string> read_exact(std::uint8_t* out, std::size_t n);

  util::UniqueFd fd_;
  std::vector<std::uint8_t> buffer_;  // bytes read ahead of the current packet
  std::uint32_t seq_ = 0;
  std::uint16_t version_ = kMaxVersion;
};

}  // namespace kestrun_broadcaster_core::audio::pulse
