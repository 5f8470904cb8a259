/*
 * Starts programs as child processes, talks to them through pipes and makes sure they are reaped.
 * The constructor settles program path, argument array, environment and descriptors, then forks;
 * the parent keeps the pid and, if asked for, the read end of the child's stdout. Line and
 * whole-output reads share one buffer, so text left over from a line read opens the next result.
 * Waiting and stopping both reap the child and record it in a flag that later signals check. Time
 * limits are turned into deadlines on the steady clock.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kb_test {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait forever". Past the deadline, poll
// still reports data that is already there.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    // Changed names are dropped here and added back below only if they have a value, so a name
    // never appears both old and new. An empty string is a value: it yields "NAME=", while nullopt
    // leaves the name out.
    if (changes.count(name) == 0) env.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

std::filesystem::path find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return name;
    throw std::runtime_error(name + " is not installed (see scripts/deps/)");
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // With "/a:/b" (size 5) the first round takes 0 to 2, the second 3 to 5, and start = 6 ends the
  // loop.
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
    // An empty PATH element gives a candidate without a parent path and is skipped, so the current
    // directory is not searched for it.
    if (!candidate.parent_path().empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  throw std::runtime_error(name + " is not installed (see scripts/deps/)");
}

ChildProcess::ChildProcess(std::vector<std::string> argv, Options options) {
  if (argv.empty()) throw std::runtime_error("no program to start");
  const std::filesystem::path program = find_program(argv[0]);
  std::vector<std::string> env = options.env.empty() ? environment_with({}) : options.env;

  // Everything the child needs is built before fork: after it only system
  // calls are made.
  std::vector<char*> args;
  // These pointers refer into the strings of `argv`, which must not change before execve.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_pipe[2] = {-1, -1};
  int in_pipe[2] = {-1, -1};
  // Close-on-exec keeps the child from holding the write end of its own stdin, which would hide
  // the end of input from it. The copies made by dup2 do not carry the flag.
  if (options.pipe_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (options.stdin_text && ::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  int log_fd = -1;
  if (!options.output.empty()) {
    log_fd = ::open(options.output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log_fd < 0) throw std::runtime_error("cannot open " + options.output.string());
  }
  const int err_target = log_fd >= 0 ? log_fd : null_fd;
  // With a piped stdout, only stderr goes to the log or /dev/null.
  const int out_target = options.pipe_stdout ? out_pipe[1] : err_target;
  const int in_target = options.stdin_text ? in_pipe[0] : null_fd;
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before the prctl took effect, no death signal would come; a changed
    // parent pid reveals that.
    if (::getppid() != parent) ::_exit(127);
    if (options.own_group) ::setpgid(0, 0);
    ::dup2(in_target, 0);
    ::dup2(out_target, 1);
    ::dup2(err_target, 2);
    ::execve(program.c_str(), args.data(), envp.data());
    ::_exit(127);
  }
  pid_ = pid;
  own_group_ = options.own_group;
  // Also here, so that no signal sent right after the start misses the group.
  if (own_group_) ::setpgid(pid, pid);
  ::close(null_fd);
  if (log_fd >= 0) ::close(log_fd);
  // The parent's copy of the write end has to go, or reading would never see the end of the
  // output.
  if (options.pipe_stdout) {
    ::close(out_pipe[1]);
    out_fd_ = out_pipe[0];
  }
  if (options.stdin_text) {
    ::close(in_pipe[0]);
    const std::string& text = *options.stdin_text;
    std::size_t done = 0;
    // A pipe may take only part of the text, so `done` advances by what was written.
    while (done < text.size()) {
      const ssize_t n = ::write(in_pipe[1], text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(in_pipe[1]);
  }
}

ChildProcess::~ChildProcess() { stop(); }

std::string ChildProcess::read_line(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (const auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    pollfd p{out_fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r == 0) throw std::runtime_error("no line from the child within the limit");
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    char buf[512];
    const ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("the child closed its output before a full line");
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string ChildProcess::read_all(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    pollfd p{out_fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r == 0) throw std::runtime_error("the child's output did not end within the limit");
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    char buf[512];
    const ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
  std::string out = std::move(buffered_);
  buffered_.clear();
  return out;
}

int ChildProcess::wait(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // A child killed by SIGKILL (9) gives 137, one ended by SIGTERM (15) gives 143.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (r < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
    if (Clock::now() >= deadline) throw std::runtime_error("the child did not end within the limit");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // poll interval
  }
}

void ChildProcess::signal(int sig) {
  // A negative pid makes kill address the process group of that id.
  if (pid_ > 0 && !reaped_) ::kill(own_group_ ? -pid_ : pid_, sig);
}

void ChildProcess::stop() {
  if (pid_ > 0 && !reaped_) {
    signal(SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // poll interval
    }
    // If the loop above already reaped the child, waitpid returns -1 here, not 0, and SIGKILL is
    // skipped.
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      signal(SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    reaped_ = true;
  }
  // The group outlives its leader while one of its programs still runs.
  if (pid_ > 0 && own_group_) {
    ::kill(-pid_, SIGKILL);
    // A second call must not signal this group id again, as the system may have reused it.
    own_group_ = false;
  }
  if (out_fd_ >= 0) {
    ::close(out_fd_);
    out_fd_ = -1;
  }
}

RunResult run_program(std::vector<std::string> argv, std::vector<std::string> env,
                      std::optional<std::string> stdin_text, std::chrono::milliseconds limit) {
  ChildProcess::Options options;
  options.env = std::move(env);
  options.pipe_stdout = true;
  options.stdin_text = std::move(stdin_text);
  ChildProcess child(std::move(argv), std::move(options));
  RunResult result;
  // Output is drained before the exit is awaited, since a child blocked on a full pipe would never
  // end. If either step throws, the destructor stops the child.
  result.output = child.read_all(limit);
  result.status = child.wait(limit);
  return result;
}

}  // namespace kb_test
