#pragma once
// Helpers of the control and title tests: files with chosen modification times
// and a bounded run for calls that must not hang.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "support/test_support.hpp"

namespace kb_local {

// Sets the modification (and access) time of `path` to `sec` seconds after the
// epoch, `nsec` nanoseconds.
inline void set_mtime(const std::filesystem::path& path, std::int64_t sec, long nsec = 0) {
  timespec times[2];
  times[0].tv_sec = static_cast<time_t>(sec);
  times[0].tv_nsec = nsec;
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error("utimensat failed on " + path.string());
  }
}

inline void write_at(const std::filesystem::path& path, std::string_view content, std::int64_t sec,
                     long nsec = 0) {
  kb_test::write_file(path, content);
  set_mtime(path, sec, nsec);
}

// Runs `body` on its own thread and waits at most `limit`. When it has not
// returned by then, the answer is false and `unblock` is called every 50 ms
// until the body has returned (so a failing test ends instead of hanging).
inline bool finishes_within(std::function<void()> body, std::chrono::milliseconds limit,
                            std::function<void()> unblock) {
  std::promise<void> done;
  auto finished = done.get_future();
  std::thread t([&] {
    body();
    done.set_value();
  });
  const bool in_time = finished.wait_for(limit) == std::future_status::ready;
  if (!in_time) {
    do unblock();
    while (finished.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready);
  }
  t.join();
  return in_time;
}

// Opens a FIFO for writing and closes it again, which releases a reader that
// waits in open() (and does nothing when no reader waits).
inline void release_fifo_reader(const std::filesystem::path& fifo) {
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

}  // namespace kb_local
