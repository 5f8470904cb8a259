// The command table in the page's order and the one entry the window calls for
// every message. Arguments are read and checked against the table before a
// body runs, so each body gets typed values, and the core is taken here for
// the commands that need it, so a missing core is refused in one place.

#include "ipc/dispatcher.hpp"

#include "app/errors.hpp"
#include "commands/cloud.hpp"
#include "commands/loudness.hpp"
#include "commands/on_air.hpp"
#include "commands/standalone.hpp"
#include "commands/titles.hpp"
#include "commands/window.hpp"
#include "ipc/command.hpp"
#include "shell/shell.hpp"

#include "json/codec.hpp"

#include <fmt/format.h>

#include <utility>

namespace kestrun_broadcaster_app::ipc {

namespace kb = kestrun_broadcaster_core;

namespace {

using kb::api::Mode;
using kb::api::ServerProfile;
using OptText = std::optional<std::string>;

// ---- the arguments of each command, in reading order ----

constexpr ArgSpec kLoginArgs[] = {
    {"username", ArgKind::text}, {"password", ArgKind::text}, {"radio", ArgKind::optional_text}};
constexpr ArgSpec kGainArgs[] = {{"gainDb", ArgKind::number}};
// The position in each list is the index its body later passes to Args::take, so here 0 is the
// boolean and 1 the float. Reordering or retyping an entry means changing the matching take calls
// in the table as well.
constexpr ArgSpec kLoudnessArgs[] = {{"enabled", ArgKind::boolean}, {"targetLufs", ArgKind::number}};
constexpr ArgSpec kDeviceArgs[] = {{"device", ArgKind::optional_text}};
constexpr ArgSpec kChannelArgs[] = {{"slug", ArgKind::text}};
// An absent key gives an empty optional rather than false, so the body can tell "not given" from
// an explicit false.
constexpr ArgSpec kRefreshArgs[] = {{"refresh", ArgKind::optional_boolean}};
constexpr ArgSpec kTitleArgs[] = {{"title", ArgKind::optional_text}};
constexpr ArgSpec kPathArgs[] = {{"path", ArgKind::optional_text}};
constexpr ArgSpec kModeArgs[] = {{"mode", ArgKind::mode}};
// Shared by save_profile and test_connection, which both take the profile at 0 and the optional
// password at 1; a change here has to suit both rows.
constexpr ArgSpec kProfileArgs[] = {{"profile", ArgKind::profile}, {"password", ArgKind::optional_text}};
constexpr ArgSpec kIdArgs[] = {{"id", ArgKind::text}};
constexpr ArgSpec kEnabledArgs[] = {{"enabled", ArgKind::boolean}};
constexpr ArgSpec kLabelsArgs[] = {{"labels", ArgKind::labels}};
constexpr ArgSpec kUrlArgs[] = {{"url", ArgKind::text}};
constexpr ArgSpec kConsentArgs[] = {{"consent", ArgKind::boolean}};
constexpr ArgSpec kUiLogArgs[] = {{"level", ArgKind::text}, {"message", ArgKind::text}};

// The set-up registers the shell before any command can run; a command that
// reads it is refused without one rather than left to fail.
std::string no_shell() { return shell_error_json("other", "the application is not set up yet"); }

// ---- the table: the page's order ----

using Awaited = asio::awaitable<CommandResult>;

// Lets a table body that is not itself a coroutine refuse a call: it wraps a ready text in the
// awaitable that run_task expects. The text is taken by value because the coroutine starts only
// when awaited, after the caller's temporary is gone.
Awaited rejected(std::string text) { co_return kb::util::err(std::move(text)); }

// The kind in `runs` decides which pointer is called, without a null check: a Runs::main row fills
// the first body, every other row passes nullptr there and fills the second. The lambdas capture
// nothing, which is what lets them convert to plain function pointers; anything they need has to
// come through Context or Args.
const Command kCommands[] = {
    {"get_snapshot", {}, Runs::main, Needs::core,
     [](const Context& c, Args&) { return commands::get_snapshot(c.core); }},
    {"login", kLoginArgs, Runs::task, Needs::core, nullptr,
     [](Context c, Args a) -> Awaited {
       // This lambda only builds the awaitable, so `c` and `a` end when it returns, before the
       // command's coroutine runs. What it hands on must therefore be moved or copied into
       // by-value parameters, or refer to the application, which outlives every command. Each take
       // moves its value out, so an index is taken once, and its type must be exactly the stored
       // alternative: OptText for an optional text, since std::get throws on std::string there.
       return commands::login(std::move(c.core), a.take<std::string>(0), a.take<std::string>(1), a.take<OptText>(2));
     }},
    {"logout", {}, Runs::task, Needs::core, nullptr,
     [](Context c, Args) -> Awaited { return commands::logout(std::move(c.core)); }},
    {"go_on_air", {}, Runs::task, Needs::core, nullptr,
     [](Context c, Args) -> Awaited { return commands::go_on_air(std::move(c.core)); }},
    {"local_stop", {}, Runs::main, Needs::core, [](const Context& c, Args&) { return commands::local_stop(c.core); }},
    {"set_gain_db", kGainArgs, Runs::task, Needs::core, nullptr,
     [](Context c, Args a) -> Awaited { return commands::set_gain_db(std::move(c.core), a.take<float>(0)); }},
    {"set_loudness", kLoudnessArgs, Runs::main, Needs::core,
     [](const Context& c, Args& a) {
       return commands::set_loudness(c.core, a.take<bool>(0), a.take<float>(1));
     }},
    {"set_input_device", kDeviceArgs, Runs::task, Needs::core, nullptr,
     [](Context c, Args a) -> Awaited { return commands::set_input_device(std::move(c.core), a.take<OptText>(0)); }},
    {"set_channel", kChannelArgs, Runs::task, Needs::core, nullptr,
     [](Context c, Args a) -> Awaited { return commands::set_channel(std::move(c.core), a.take<std::string>(0)); }},
    {"list_input_devices", kRefreshArgs, Runs::task_blocking, Needs::core, nullptr,
     [](Context c, Args a) -> Awaited {
       // The run time handle goes along because this row is task_blocking: the body needs it to
       // reach the blocking pool.
       return commands::list_input_devices(std::move(c.core), c.runtime, a.take<std::optional<bool>>(0));
     }},
    {"set_manual_title", kTitleArgs, Runs::main, Needs::core,
     [](const Context& c, Args& a) { return commands::set_manual_title(c.core, a.take<OptText>(0)); }},
    {"set_nowplaying_file", kPathArgs, Runs::main, Needs::core_in_body,
     [](const Context& c, Args& a) { return commands::set_nowplaying_file(*c.shell, a.take<OptText>(0)); }},
    {"pick_nowplaying_file", {}, Runs::task_blocking, Needs::nothing, nullptr,
     [](Context c, Args) -> Awaited {
       // With Needs::nothing the dispatcher does not look at the shell, so the row tests it before
       // handing it on. The refusal still has to be an awaitable, hence `rejected` instead of a
       // plain error.
       if (!c.shell) return rejected(no_shell());
       return commands::pick_nowplaying_file(*c.app, std::move(c.shell), c.runtime);
     }},
    {"get_autostart", {}, Runs::main, Needs::nothing,
     [](const Context& c, Args&) { return commands::get_autostart(*c.app); }},
    {"set_autostart", kEnabledArgs, Runs::main, Needs::nothing,
     [](const Context& c, Args& a) { return commands::set_autostart(*c.app, a.take<bool>(0)); }},
    {"get_app_info", {}, Runs::main, Needs::nothing,
     [](const Context& c, Args&) -> CommandResult {
       // A main-thread body returns its result directly, so the refusal is a plain error here; the
       // explicit return type lets both returns convert to CommandResult.
       if (!c.shell) return kb::util::err(no_shell());
       return commands::get_app_info(*c.app, *c.shell);
     }},
    {"set_shell_labels", kLabelsArgs, Runs::task, Needs::nothing, nullptr,
     [](Context c, Args a) -> Awaited {
       if (!c.shell) return rejected(no_shell());
       return commands::set_shell_labels(*c.app, std::move(c.shell), a.take<shell::ShellLabels>(0));
     }},
    {"quit_app", {}, Runs::main, Needs::nothing, [](const Context& c, Args&) { return commands::quit_app(*c.app); }},
    {"check_update", {}, Runs::task, Needs::nothing, nullptr,
     [](Context c, Args) -> Awaited { return c.app->desktop()->check_update(*c.app); }},
    {"install_update", {}, Runs::task, Needs::core, nullptr,
     [](Context c, Args) -> Awaited { return c.app->desktop()->install_update(*c.app, std::move(c.core)); }},
    {"get_release_notice", {}, Runs::main, Needs::nothing,
     [](const Context& c, Args&) { return c.app->desktop()->get_release_notice(*c.app); }},
    {"check_release", {}, Runs::task, Needs::nothing, nullptr,
     [](Context c, Args) -> Awaited { return c.app->desktop()->check_release(*c.app); }},
    {"open_release_page", kUrlArgs, Runs::main, Needs::nothing,
     [](const Context& c, Args& a) { return c.app->desktop()->open_release_page(*c.app, a.take<std::string>(0)); }},
    {"usage_stats_status", {}, Runs::main, Needs::nothing,
     [](const Context& c, Args&) { return c.app->desktop()->usage_stats_status(*c.app); }},
    {"set_usage_stats", kConsentArgs, Runs::main, Needs::nothing,
     [](const Context& c, Args& a) { return c.app->desktop()->set_usage_stats(*c.app, a.take<bool>(0)); }},
    {"ui_log", kUiLogArgs, Runs::main, Needs::nothing,
     [](const Context&, Args& a) { return commands::ui_log(a.take<std::string>(0), a.take<std::string>(1)); }},
    {"cloud_status", {}, Runs::main, Needs::cloud,
     [](const Context& c, Args&) { return commands::cloud_status(*c.app); }},
    {"cloud_link_start", {}, Runs::task, Needs::cloud, nullptr,
     [](Context c, Args) -> Awaited { return commands::cloud_link_start(*c.app); }},
    {"cloud_link_cancel", {}, Runs::task, Needs::cloud, nullptr,
     [](Context c, Args) -> Awaited { return commands::cloud_link_cancel(*c.app); }},
    {"cloud_unlink", {}, Runs::task, Needs::cloud, nullptr,
     [](Context c, Args) -> Awaited { return commands::cloud_unlink(*c.app); }},
    {"set_mode", kModeArgs, Runs::main, Needs::core,
     [](const Context& c, Args& a) { return commands::set_mode(c.core, a.take<Mode>(0)); }},
    {"list_profiles", {}, Runs::main, Needs::core,
     [](const Context& c, Args&) { return commands::list_profiles(c.core); }},
    {"save_profile", kProfileArgs, Runs::task_blocking, Needs::core, nullptr,
     [](Context c, Args a) -> Awaited {
       return commands::save_profile(std::move(c.core), c.runtime, a.take<ServerProfile>(0),
                                                a.take<OptText>(1));
     }},
    {"delete_profile", kIdArgs, Runs::task_blocking, Needs::core, nullptr,
     [](Context c, Args a) -> Awaited {
       return commands::delete_profile(std::move(c.core), c.runtime, a.take<std::string>(0));
     }},
    {"test_connection", kProfileArgs, Runs::task, Needs::core, nullptr,
     [](Context c, Args a) -> Awaited {
       return commands::test_connection(std::move(c.core), a.take<ServerProfile>(0), a.take<OptText>(1));
     }},
};

// T has to be one of ArgValue's own alternatives, so that the value lands in exactly the one the
// body's take<T> asks for. The reader's error becomes plain text here, and read_argument adds the
// key and the command.
template <typename T>
kb::util::Result<ArgValue, std::string> read_as(const kb::json::Value& v) {
  auto read = kb::json::from_value<T>(v);
  if (!read) return kb::util::err(read.error().to_string());
  return ArgValue(std::move(read).value());
}

void answer(Reply& reply, CommandResult result) {
  if (result) {
    reply.resolve(std::move(result).value());
  } else {
    reply.reject(std::move(result).error());
  }
}

// Takes the core for a command that needs it before its body; the text to
// reject the call with when it is not there.
std::optional<std::string> take_core(const Command& c, const std::shared_ptr<shell::Shell>& shell, Context& ctx) {
  // For the other kinds ctx.core stays null and no error is given: a core_in_body or cloud command
  // has to fetch what it needs and refuse the call itself.
  if (c.needs != Needs::core) return std::nullopt;
  // The set-up registers the shell before any command can run.
  if (!shell) return shell_error_json("core_unavailable", "the audio core is still starting");
  auto core = shell->broadcaster();
  // The shell's own error text goes to the page unchanged, so a failed start is reported in its
  // words.
  if (!core) return std::move(core).error();
  // The context now shares ownership, so the core stays alive for the body even if the shell lets
  // go of it meanwhile.
  ctx.core = std::move(core).value();
  return std::nullopt;
}

// A command of the task kinds, from its arguments to its answer.
asio::awaitable<void> run_task(const Command* c, AppHandle* app, std::shared_ptr<shell::Shell> shell,
                               kb::runtime::Handle runtime, kb::json::Value raw, Reply reply) {
  // Everything but the two pointers is held by value, because command_dispatcher has returned by
  // the time this may run; `c` points into the static table and `app` outlives every command.
  // Arguments come before the core, so a call with both a bad argument and no core is rejected for
  // the argument.
  auto args = read_arguments(raw, *c);
  if (!args) {
    reply.reject(std::move(args).error());
    co_return;
  }
  // The shell is copied, not moved, because take_core still reads it on the next step.
  Context ctx{app, shell, runtime, nullptr};
  if (auto why = take_core(*c, shell, ctx)) {
    reply.reject(std::move(*why));
    co_return;
  }
  auto body = c->task(std::move(ctx), std::move(args).value());
  // The reply stays in this coroutine's frame while the body runs. If the frame is destroyed
  // before an answer, at a shutdown for instance, Reply's destructor rejects the call, so the page
  // still hears back.
  auto result = co_await std::move(body);
  answer(reply, std::move(result));
}

}  // namespace

std::span<const Command> command_table() { return kCommands; }

const Command* find_command(std::string_view name) {
  // A linear scan in which the first match wins, so a second row with the same name would never be
  // reached. The pointer returned refers to the static table and stays valid for tasks that
  // outlast the call.
  for (const auto& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

kb::util::Result<ArgValue, std::string> read_argument(const kb::json::Value& args, std::string_view command,
                                                      const ArgSpec& spec) {
  // Arguments that are not an object count as having no keys: a command with only optional
  // arguments still runs, and one with a required key is refused below.
  const kb::json::Value* v = args.is_object() ? args.find(spec.key) : nullptr;
  // The empty value is only a starting point; each path below either returns or overwrites it.
  kb::util::Result<ArgValue, std::string> read = ArgValue{};
  if (!v) {
    switch (spec.kind) {
      case ArgKind::optional_text: return ArgValue(OptText{});
      case ArgKind::optional_boolean: return ArgValue(std::optional<bool>{});
      // Each required kind ends here, and a new optional kind needs its own case above or it would
      // be treated as required. The text is not returned yet, because the common wrapping at the
      // end still applies to it.
      default: read = kb::util::err(fmt::format("command {} missing required key {}", command, spec.key));
    }
  } else {
    switch (spec.kind) {
      case ArgKind::text: read = read_as<std::string>(*v); break;
      // A key that is present but null comes this way, not through the absent branch, so it is the
      // optional's reader that turns null into an empty value.
      case ArgKind::optional_text: read = read_as<OptText>(*v); break;
      case ArgKind::number: read = read_as<float>(*v); break;
      case ArgKind::boolean: read = read_as<bool>(*v); break;
      case ArgKind::optional_boolean: read = read_as<std::optional<bool>>(*v); break;
      case ArgKind::mode: read = read_as<Mode>(*v); break;
      case ArgKind::profile: read = read_as<ServerProfile>(*v); break;
      case ArgKind::labels: {
        // The labels have their own reader, whose error is already text, so they do not go through
        // read_as.
        auto labels = shell::ShellLabels::from_command(*v);
        if (labels) {
          read = ArgValue(std::move(labels).value());
        } else {
          read = kb::util::err(std::move(labels).error());
        }
        break;
      }
    }
  }
  // For a login without a username this gives "invalid args `username` for command `login`:
  // command login missing required key username".
  if (!read) return kb::util::err(fmt::format("invalid args `{}` for command `{}`: {}", spec.key, command, read.error()));
  return read;
}

kb::util::Result<Args, std::string> read_arguments(const kb::json::Value& args, const Command& command) {
  std::vector<ArgValue> values;
  values.reserve(command.args.size());
  for (const auto& spec : command.args) {
    auto v = read_argument(args, command.name, spec);
    if (!v) return kb::util::err(std::move(v).error());
    // One value is pushed for each spec, absent optionals included, so indexes never shift: a
    // login without "radio" still yields three values, with an empty optional at index 2.
    values.push_back(std::move(v).value());
  }
  return Args(std::move(values));
}

bool command_dispatcher(AppHandle& app, Invocation& invocation) {
  const Command* c = find_command(invocation.name);
  // Nothing has been moved out of the invocation yet, so the caller can still use its name and
  // reply to reject it.
  if (!c) return false;
  auto shell = app.state<shell::Shell>();

  if (c->runs != Runs::main) {
    // Arguments are read inside the task, so a bad one is answered from there.
    auto task = app.runtime().spawn(run_task(c, &app, std::move(shell), app.runtime(), std::move(invocation.args),
                                                  std::move(invocation.reply)));
    (void)task;  // runs on by itself; its answer goes to the reply
    // True means the command was accepted, not that it has been answered. The arguments and the
    // reply now belong to the task, so the invocation must not be used after this.
    return true;
  }

  // The same order as in run_task, arguments first and then the core, so both kinds of command
  // refuse a bad call for the same reason.
  auto args = read_arguments(invocation.args, *c);
  if (!args) {
    invocation.reply.reject(std::move(args).error());
    return true;
  }
  Context ctx{&app, shell, app.runtime(), nullptr};
  if (auto why = take_core(*c, shell, ctx)) {
    invocation.reply.reject(std::move(*why));
    return true;
  }
  // The body runs to its end inside this call, so it can borrow `ctx` and `args` by reference, and
  // the main thread waits for it; longer work belongs in one of the task kinds.
  answer(invocation.reply, c->main(ctx, *args));
  return true;
}

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

}  // namespace kestrun_broadcaster_app::ipc
