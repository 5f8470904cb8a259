// The fatal handlers run inside a crashed process: everything they write is
// prepared beforehand in fixed buffers and written with async-signal-safe
// calls only, and the process then dies by its own signal, as it would have.

#include "telemetry/crash_handler.hpp"

#include "telemetry/report.hpp"

#include "json/codec.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

namespace kestrun_broadcaster_app::telemetry {

namespace kb = kestrun_broadcaster_core;

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kStackSize = 128 * 1024;
constexpr std::size_t kLineSize = 1024;

// Fixed once `install_crash_handlers` has run; read only afterwards.
char g_spool[4096];
std::size_t g_spool_len = 0;
char g_header[8192];
std::size_t g_header_len = 0;
std::atomic<bool> g_installed{false};

// A line that another thread may replace while the handler reads it: the
// writer (one at a time) makes the count odd while it writes, the reader
// copies and tries again when the count moved meanwhile.
struct SharedLine {
  std::atomic<std::uint32_t> seq{0};
  std::atomic<std::size_t> len{0};
  std::atomic<char> bytes[kLineSize];

  void store(std::string_view text) {
    if (text.size() > kLineSize) text = {};
    seq.fetch_add(1, std::memory_order_acq_rel);
    for (std::size_t i = 0; i < text.size(); ++i) bytes[i].store(text[i], std::memory_order_relaxed);
    len.store(text.size(), std::memory_order_relaxed);
    seq.fetch_add(1, std::memory_order_release);
  }
  // Into `out` (kLineSize bytes); the length copied.
  std::size_t load(char* out) const {
    for (int attempt = 0; attempt < 1000; ++attempt) {
      const std::uint32_t before = seq.load(std::memory_order_acquire);
      if (before & 1u) continue;
      std::size_t n = len.load(std::memory_order_relaxed);
      if (n > kLineSize) n = 0;
      for (std::size_t i = 0; i < n; ++i) out[i] = bytes[i].load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (seq.load(std::memory_order_relaxed) == before) return n;
    }
    return 0;
  }
};

SharedLine g_radio;
SharedLine g_exception;
std::mutex g_writers;  // for the two lines' writers, never taken in the handler

std::atomic<int> g_handling{0};
std::atomic<bool> g_written{false};
std::terminate_handler g_previous_terminate = nullptr;

// ---- async-signal-safe helpers ----

void put(int fd, const char* s, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, s, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s += w;
    n -= static_cast<std::size_t>(w);
  }
}
void put(int fd, const char* s) { put(fd, s, std::strlen(s)); }

// Decimal digits of `v` into `out` (at least 21 bytes); the length.
std::size_t digits(unsigned long long v, char* out) {
  char tmp[24];
  std::size_t n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (std::size_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  out[n] = '\0';
  return n;
}

void put_number(int fd, unsigned long long v) {
  char buf[24];
  put(fd, buf, digits(v, buf));
}

// A JSON string of bytes that came from the system (the thread's name).
void put_json_string(int fd, const char* s) {
  static constexpr char kHex[] = "0123456789abcdef";
  put(fd, "\"");
  for (; *s; ++s) {
    const unsigned char c = static_cast<unsigned char>(*s);
    if (c == '"' || c == '\\') {
      const char esc[2] = {'\\', static_cast<char>(c)};
      put(fd, esc, 2);
    } else if (c < 0x20 || c >= 0x7f) {
      // Escaped whole: the name is cut at 15 bytes, maybe inside a character.
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
      put(fd, esc, 6);
    } else {
      put(fd, reinterpret_cast<const char*>(&c), 1);
    }
  }
  put(fd, "\"");
}

// g_spool + "/" + name into `out` (4200 bytes).
void spool_path(char* out, const char* name) {
  std::memcpy(out, g_spool, g_spool_len);
  out[g_spool_len] = '/';
  std::strcpy(out + g_spool_len + 1, name);
}

void write_report(int sig) {
  char name[96];
  std::size_t n = 0;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  n += digits(static_cast<unsigned long long>(now.tv_sec), name + n);
  name[n++] = '-';
  n += digits(static_cast<unsigned long long>(getpid()), name + n);
  name[n++] = '-';
  n += digits(static_cast<unsigned long long>(syscall(SYS_gettid)), name + n);
  std::strcpy(name + n, ".crash");
  char final_path[4200];
  char part_path[4200];
  spool_path(final_path, name);
  std::strcpy(name + n, ".crash.part");
  spool_path(part_path, name);

  const int fd = ::open(part_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  put(fd, g_header, g_header_len);
  put(fd, "time ");
  put_number(fd, static_cast<unsigned long long>(now.tv_sec));
  put(fd, "\n");
  char line[kLineSize];
  if (std::size_t len = g_radio.load(line)) put(fd, line, len);
  if (std::size_t len = g_exception.load(line)) put(fd, line, len);
  put(fd, "signal ");
  put_number(fd, static_cast<unsigned long long>(sig));
  put(fd, "\nthread ");
  char thread[32] = {};
  if (prctl(PR_GET_NAME, thread, 0, 0, 0) != 0) thread[0] = '\0';
  thread[16] = '\0';
  put_json_string(fd, thread);
  put(fd, "\nframes\n");
  void* frames[64];
  const int count = backtrace(frames, 64);
  // Return addresses point after their call, maybe past the calling
  // function's end (a call that never returns): one byte back names the
  // caller.
  for (int i = 1; i < count; ++i) frames[i] = static_cast<char*>(frames[i]) - 1;
  if (count > 0) backtrace_symbols_fd(frames, count, fd);
  fsync(fd);
  close(fd);
  rename(part_path, final_path);
}

void on_fatal(int sig, siginfo_t*, void*) {
  const int saved_errno = errno;
  int expected = 0;
  if (g_handling.compare_exchange_strong(expected, 1)) {
    write_report(sig);
    g_written.store(true);
  } else {
    // Another thread is writing its report: give it a moment before this
    // one ends the process.
    for (int i = 0; i < 300 && !g_written.load(); ++i) {
      timespec pause{0, 10'000'000};
      nanosleep(&pause, nullptr);
    }
  }
  // The default action, with the same signal: it is blocked until the
  // handler returns, and a fault happens again at once.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
  errno = saved_errno;
}

std::string exception_line() {
  std::string type = "std::terminate";
  std::string what = "terminate called without an active exception";
  if (std::exception_ptr current = std::current_exception()) {
    if (const std::type_info* info = abi::__cxa_current_exception_type()) {
      int status = 0;
      char* name = abi::__cxa_demangle(info->name(), nullptr, nullptr, &status);
      type = status == 0 && name ? name : info->name();
      std::free(name);
    }
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "uncaught exception";
    }
  }
  if (what.size() > 600) what.resize(600);
  return "exception " + kb::json::to_text(std::vector<std::string>{type, what}) + "\n";
}

[[noreturn]] void on_terminate() {
  {
    std::string line;
    try {
      line = exception_line();
    } catch (...) {
    }
    std::lock_guard guard(g_writers);
    g_exception.store(line);
  }
  if (g_previous_terminate) g_previous_terminate();  // says what it was and aborts
  std::abort();
}

struct ThreadStack {
  void* memory = nullptr;
  ~ThreadStack() {
    if (!memory) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    std::free(memory);
  }
};
thread_local ThreadStack t_stack;

}  // namespace

void give_thread_signal_stack() noexcept {
  if (!g_installed.load() || t_stack.memory) return;
  void* memory = std::malloc(kStackSize);
  if (!memory) return;
  stack_t st{};
  st.ss_sp = memory;
  st.ss_size = kStackSize;
  if (sigaltstack(&st, nullptr) != 0) {
    std::free(memory);
    return;
  }
  t_stack.memory = memory;
}

bool install_crash_handlers(const std::filesystem::path& spool, std::string header) {
  if (g_installed.load()) return true;
  const std::string dir = spool.string();
  if (dir.size() + 100 > sizeof g_spool || header.size() > sizeof g_header) return false;
  std::error_code ec;
  std::filesystem::create_directories(spool.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return false;
  std::memcpy(g_spool, dir.data(), dir.size());
  g_spool_len = dir.size();
  std::memcpy(g_header, header.data(), header.size());
  g_header_len = header.size();

  // The first backtrace loads the unwinder, which allocates: never in the handler.
  void* warm[4];
  (void)backtrace(warm, 4);

  g_installed.store(true);
  give_thread_signal_stack();
  struct sigaction sa {};
  sa.sa_sigaction = on_fatal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : kSignals) sigaction(sig, &sa, nullptr);
  g_previous_terminate = std::set_terminate(on_terminate);
  return true;
}

void set_crash_radio(const std::optional<std::string>& codename) {
  std::string line;
  if (codename) {
    std::string name = *codename;
    if (name.size() > 400) {
      std::size_t cut = 400;
      while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
      name.resize(cut);
    }
    line = "tag " + kb::json::to_text(std::vector<std::string>{"radio", name}) + "\n";
  }
  std::lock_guard guard(g_writers);
  g_radio.store(line);
}

}  // namespace kestrun_broadcaster_app::telemetry
