/*
 * Gives tests scoped changes that are undone on destruction, along with small file, timing and
 * comparison helpers. CapturedLog attaches a Sink to the shared logger, and its queries work on a
 * snapshot copied under the sink's lock, so other threads can keep logging meanwhile. The
 * environment is shared by the whole process, so overlapping overrides of one variable must end in
 * reverse order. File helpers throw when a file cannot be opened, and golden_mismatch is built on
 * them.
 */
#include "support/test_support.hpp"

#include "log/log.hpp"

#include <spdlog/details/null_mutex.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>

namespace kb_test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kb-test-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so `tmpl` holds the real directory name
  // afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing, which matters inside a
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

EnvOverride::EnvOverride(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is copied because setenv may invalidate getenv's pointer. An empty `old_` means
  // the variable was unset, which is distinct from set to an empty string.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) setenv(name_.c_str(), value->c_str(), 1);
  else unsetenv(name_.c_str());
}

EnvOverride::~EnvOverride() {
  if (old_) setenv(name_.c_str(), old_->c_str(), 1);
  else unsetenv(name_.c_str());
}

class CapturedLog::Sink : public spdlog::sinks::base_sink<std::mutex> {
public:
  std::vector<LogLine> snapshot() {
    // base_sink holds this same mutex while it calls sink_it_, so the copy never sees a half-added
    // line. sink_it_ itself must not lock it again.
    std::lock_guard guard(this->mutex_);
    return lines_;
  }

protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    LogLine line;
    line.at = std::chrono::steady_clock::now();
    line.level = std::string(spdlog::level::to_string_view(msg.level).data(),
                             spdlog::level::to_string_view(msg.level).size());
    line.target = std::string(msg.logger_name.data(), msg.logger_name.size());
    // The payload is only a view that lasts for this call, so its text is copied.
    line.message = std::string(msg.payload.data(), msg.payload.size());
    lines_.push_back(std::move(line));
  }
  void flush_() override {}

private:
  std::vector<LogLine> lines_;
};

CapturedLog::CapturedLog() : sink_(std::make_shared<Sink>()) {
  // Lowering the level to trace lets debug and trace lines through to the sink.
  kestrun_broadcaster_core::log::set_level(spdlog::level::trace);
  kestrun_broadcaster_core::log::add_sink(sink_);
}

CapturedLog::~CapturedLog() {
  kestrun_broadcaster_core::log::remove_sink(sink_);
  kestrun_broadcaster_core::log::set_level(spdlog::level::info);
}

std::vector<LogLine> CapturedLog::lines() const { return sink_->snapshot(); }

bool CapturedLog::contains(std::string_view text, std::string_view level) const {
  for (const auto& l : lines()) {
    if (!level.empty() && l.level != level) continue;
    if (l.message.find(text) != std::string::npos) return true;
  }
  return false;
}

std::string CapturedLog::all_text() const {
  std::string out;
  for (const auto& l : lines()) out += l.level + " " + l.target + ": " + l.message + "\n";
  return out;
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With `ec`, a directory that cannot be opened yields an end iterator, so the loop is skipped
  // and the result is empty.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

void set_mtime(const std::filesystem::path& path, std::int64_t sec, long nsec) {
  timespec times[2];
  times[0].tv_sec = static_cast<time_t>(sec);
  times[0].tv_nsec = nsec;
  // Entry 0 is the access time and entry 1 the modification time; both get the same value.
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error("utimensat failed on " + path.string());
  }
}

void write_at(const std::filesystem::path& path, std::string_view content, std::int64_t sec, long nsec) {
  write_file(path, content);
  // The time is set last because writing the content would move it to now.
  set_mtime(path, sec, nsec);
}

bool finishes_within(std::function<void()> body, std::chrono::milliseconds limit, std::function<void()> unblock) {
  std::promise<void> done;
  auto finished = done.get_future();
  // The lambda borrows locals by reference, so the thread must be joined before returning. `body`
  // must not throw, since an exception leaving a thread ends the process.
  std::thread t([&] {
    body();
    done.set_value();
  });
  const bool in_time = finished.wait_for(limit) == std::future_status::ready;
  if (!in_time) {
    // One unblock may come before the body reaches its blocking call, or the body may block again,
    // so it is repeated until the body is done.
    do unblock();
    while (finished.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready);
  }
  t.join();
  return in_time;
}

void release_fifo_reader(const std::filesystem::path& fifo) {
  // O_NONBLOCK makes this open fail at once when the FIFO has no reader, where a plain open would
  // wait for one.
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string golden_mismatch(std::string_view name, std::string_view actual) {
  const auto path = std::filesystem::path(KB_TEST_DATA_DIR) / "golden" / name;
  const char* update = std::getenv("KB_UPDATE_GOLDEN");
  if (update != nullptr && std::string_view(update) == "1") {
    std::filesystem::create_directories(path.parent_path());
    write_file(path, actual);
    return {};
  }
  if (!std::filesystem::exists(path)) return "golden file missing: " + path.string();
  const std::string expected = read_file(path);
  if (expected == actual) return {};
  // Finds the first differing byte: "abc" against "abd" gives 2. When one text is a prefix of the
  // other, it is the shorter length.
  std::size_t i = 0;
  while (i < expected.size() && i < actual.size() && expected[i] == actual[i]) ++i;
  std::ostringstream ss;
  ss << "differs from " << path.string() << " at byte " << i << "\n--- expected\n"
     << expected << "\n--- actual\n" << actual;
  return ss.str();
}

}  // namespace kb_test
