#pragma once
// The command table's vocabulary: what a command's arguments are, where it
// runs, what it needs and its body. The table itself is in ipc/dispatcher.cpp.

#include "api/profile.hpp"
#include "core/broadcaster.hpp"
#include "json/value.hpp"
#include "runtime/runtime.hpp"
#include "shell/labels.hpp"
#include "shell/shell.hpp"
#include "util/result.hpp"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kestrun_broadcaster_app {
class AppHandle;
}

namespace kestrun_broadcaster_app::ipc {

// A reply's JSON text, or the text the command is rejected with.
using CommandResult = kestrun_broadcaster_core::util::Result<std::string, std::string>;

// main: answered on the main thread inside the dispatcher's call; task: a
// task on the application's run time; task_blocking: such a task whose
// blocking part runs on the run time's blocking pool.
enum class Runs { main, task, task_blocking };

// core: the dispatcher takes the core (`Shell::broadcaster`) before the body
// runs, and a missing core rejects the call; core_in_body: the body takes it
// itself, after work that comes first (a log line); cloud: the body takes the
// cloud link first (commands::take_link).
enum class Needs { nothing, core, core_in_body, cloud };

// A missing key of an optional kind, or null, is absent; a required key must
// be there with a value of its type. Numbers are read as 32-bit floats, the
// records by their own readers.
enum class ArgKind { text, optional_text, number, boolean, optional_boolean, mode, profile, labels };

struct ArgSpec {
  std::string_view key;  // camelCase, as the page sends it
  ArgKind kind;
};

using ArgValue = std::variant<std::string, std::optional<std::string>, float, bool, std::optional<bool>,
                              kestrun_broadcaster_core::api::Mode, kestrun_broadcaster_core::api::ServerProfile,
                              shell::ShellLabels>;

// The arguments read, in the table's order.
class Args {
public:
  Args() = default;
  explicit Args(std::vector<ArgValue> values) : values_(std::move(values)) {}

  template <typename T>
  T take(std::size_t i) {
    return std::get<T>(std::move(values_.at(i)));
  }
  std::size_t size() const { return values_.size(); }

private:
  std::vector<ArgValue> values_;
};

// What a body gets besides its arguments.
struct Context {
  AppHandle* app = nullptr;  // outlives every command
  std::shared_ptr<shell::Shell> shell;
  kestrun_broadcaster_core::runtime::Handle runtime;  // its blocking pool too
  std::shared_ptr<kestrun_broadcaster_core::core::BroadcasterApi> core;  // with Needs::core
};

using MainBody = CommandResult (*)(const Context&, Args&);
using TaskBody = asio::awaitable<CommandResult> (*)(Context, Args);

struct Command {
  std::string_view name;
  std::span<const ArgSpec> args;
  Runs runs;
  Needs needs;
  MainBody main = nullptr;  // Runs::main
  TaskBody task = nullptr;  // the others
};

// The table, and the command of a name (exact bytes), or null.
std::span<const Command> command_table();
const Command* find_command(std::string_view name);

// Reads one argument of `command`; the failure is the text the call is
// rejected with: "invalid args `{key}` for command `{command}`: {why}".
kestrun_broadcaster_core::util::Result<ArgValue, std::string> read_argument(
    const kestrun_broadcaster_core::json::Value& args, std::string_view command, const ArgSpec& spec);
// All of them in order; the first failure wins.
kestrun_broadcaster_core::util::Result<Args, std::string> read_arguments(const kestrun_broadcaster_core::json::Value& args,
                                                                         const Command& command);

}  // namespace kestrun_broadcaster_app::ipc
