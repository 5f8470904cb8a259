#pragma once
// Programs that tests start as peers (a bus daemon, a mock service, a command
// line client). A child started here is killed with SIGKILL if the test
// process dies first, so a crashed test leaves no daemon behind.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kb_test {

// The current environment with `changes` applied (a nullopt value unsets).
std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes);

// Finds a program on PATH; throws when it is not installed.
std::filesystem::path find_program(const std::string& name);

class ChildProcess {
public:
  struct Options {
    std::vector<std::string> env;          // full environment; empty: the current one
    std::filesystem::path output;          // stdout and stderr appended here; empty: /dev/null
    bool pipe_stdout = false;              // stdout readable through read_line/read_all instead
    std::optional<std::string> stdin_text;  // fed to stdin, then closed; else /dev/null
    // The child leads a process group of its own, and `signal` and `stop`
    // reach the whole group: a script's programs end with it.
    bool own_group = false;
  };

  // Starts argv[0] (a path, or a name looked up on PATH); throws on failure.
  ChildProcess(std::vector<std::string> argv, Options options);
  ~ChildProcess();  // stop()
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // One line of stdout (without the newline); throws after `limit`.
  std::string read_line(std::chrono::milliseconds limit);
  // Everything up to the end of stdout; throws after `limit`.
  std::string read_all(std::chrono::milliseconds limit);
  // Waits for the exit; returns the exit code (128 + signal when killed).
  // Throws after `limit`.
  int wait(std::chrono::milliseconds limit);
  // Sends `sig` to the child (to its group with `own_group`).
  void signal(int sig);
  // SIGTERM, then SIGKILL after a second; reaps the child. Idempotent. With
  // `own_group`, what is left of the group is killed as well.
  void stop();

private:
  pid_t pid_ = -1;
  bool own_group_ = false;
  int out_fd_ = -1;
  std::string buffered_;
  bool reaped_ = false;
};

struct RunResult {
  int status = -1;
  std::string output;  // stdout
};

// Runs a program to its end (at most `limit`) and returns its status and stdout.
RunResult run_program(std::vector<std::string> argv, std::vector<std::string> env = {},
                      std::optional<std::string> stdin_text = std::nullopt,
                      std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace kb_test
