#pragma once
// Shared helpers for every test area: temporary directories, environment
// overrides, the capturing log sink and golden-file comparison. Extend these
// rather than writing a second copy in an area's folder.

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kb_test {

// A fresh directory under the system's temporary directory, removed with its
// contents when the object goes.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
  std::filesystem::path path_;
};

// Sets (or with nullopt unsets) an environment variable for the object's life.
class EnvOverride {
public:
  EnvOverride(std::string name, std::optional<std::string> value);
  ~EnvOverride();
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

private:
  std::string name_;
  std::optional<std::string> old_;
};

struct LogLine {
  std::string level;   // "error", "warning", "info", "debug", "trace"
  std::string target;  // the logger's name
  std::string message;
  // When the line was written, on the writing thread's own clock reading: for
  // ordering and spacing events by the code's own account of them.
  std::chrono::steady_clock::time_point at{};
};

// Captures every log line written through the logging facade while alive.
class CapturedLog {
public:
  CapturedLog();
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<LogLine> lines() const;
  // True when some line has this level (empty: any) and contains the text.
  bool contains(std::string_view text, std::string_view level = {}) const;
  // Every captured line joined, for scanning (secrets must never appear).
  std::string all_text() const;

  class Sink;

private:
  std::shared_ptr<Sink> sink_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);

// The names of the entries of `dir`, sorted; none when it cannot be listed.
std::vector<std::string> names_in(const std::filesystem::path& dir);

// Sets the modification (and access) time of `path`, links not followed, to
// `sec` seconds and `nsec` nanoseconds after the epoch.
void set_mtime(const std::filesystem::path& path, std::int64_t sec, long nsec = 0);
// `write_file`, then `set_mtime`.
void write_at(const std::filesystem::path& path, std::string_view content, std::int64_t sec, long nsec = 0);

// Waits until `done()` holds, checking every 10 ms; false after `limit`.
// The limit only ends a wait that has failed, so it is far above what a quiet
// machine needs: a busy one may be ten times as slow.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // poll interval
  }
  return true;
}

// Runs `body` on its own thread and waits at most `limit`. When it has not
// returned by then, the answer is false and `unblock` is called every 50 ms
// until the body has returned (so a failing test ends instead of hanging).
bool finishes_within(std::function<void()> body, std::chrono::milliseconds limit, std::function<void()> unblock);

// Opens a FIFO for writing and closes it again, which releases a reader that
// waits in open() (and does nothing when no reader waits).
void release_fifo_reader(const std::filesystem::path& fifo);

// Compares `actual` with the golden file core/tests/data/golden/<name>. With
// KB_UPDATE_GOLDEN=1 in the environment the file is (re)written instead.
// Returns an empty string when equal, else a description of the difference.
std::string golden_mismatch(std::string_view name, std::string_view actual);

}  // namespace kb_test

// gtest helper: EXPECT_GOLDEN("profile_default.json", text);
#define EXPECT_GOLDEN(name, actual)                                   \
  do {                                                                \
    const std::string kb_golden_diff = ::kb_test::golden_mismatch(name, actual); \
    EXPECT_TRUE(kb_golden_diff.empty()) << kb_golden_diff;            \
  } while (0)
