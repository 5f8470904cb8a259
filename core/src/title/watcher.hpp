#pragma once
// Watches the now-playing text file that another program keeps up to date. A
// change is read only once two consecutive polls see the same stamp, so a file
// caught half-written is not taken for a title.

#include "util/use_check.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kestrun_broadcaster_core::title {

// What the file system says about the file's content: modification time and
// size. Equal stamps mean "not changed" as far as the watcher can tell.
struct Stamp {
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::uint64_t size = 0;
  bool operator==(const Stamp&) const = default;
};

// At most this much of the file is read; the title is its first line anyway.
inline constexpr std::size_t kNowPlayingMaxBytes = 1024 * 1024;

// Not synchronised: the owner keeps it behind a mutex and polls it from one
// place (overlapping calls abort where use checks are built).
class NowPlayingWatcher {
public:
  explicit NowPlayingWatcher(std::filesystem::path path);

  // Looks at the file once; returns true when `title()` changed (appeared,
  // disappeared or got another text).
  bool poll();

  const std::filesystem::path& path() const { return path_; }
  const std::optional<std::string>& title() const {
    const auto in_use = serial_.enter();
    return title_;
  }

private:
  std::filesystem::path path_;
  std::optional<std::string> title_;
  std::optional<Stamp> seen_;
  std::optional<Stamp> pending_;
  bool warned_ = false;
  util::SerialUseCheck serial_{"NowPlayingWatcher"};
};

}  // namespace kestrun_broadcaster_core::title
