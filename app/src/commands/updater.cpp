// The update commands between the page and the updater: the check keeps what
// it found for the install, and the install holds the core off air from the
// download's end until the restart, so the station cannot go on air while the
// program is being replaced.

#include "commands/updater.hpp"

#include "app/errors.hpp"
#include "shell/shell.hpp"

#include "json/write.hpp"
#include "log/log.hpp"
#include "util/text.hpp"
#include "util/version.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <utility>

namespace kestrun_broadcaster_app::commands {

namespace kb = kestrun_broadcaster_core;

using updater::Settings;
using updater::UpdateHandle;
using updater::Updater;

namespace {

const kb::log::Target LOG{"kestrun_broadcaster_app::updater"};

// The caller has already written the key, so an absent value still has to write something: null
// keeps key and value paired.
void optional_string(kb::json::TextWriter& w, const std::optional<std::string>& v) {
  if (v) {
    w.string(*v);
  } else {
    w.null();
  }
}

// Shared by the two places where a second install is refused: the shell's flag and the core's
// maintenance hold.
std::string in_progress() { return shell_error_json("update_in_progress", "an update is already being installed"); }

// Clears the shell's install flag when the command ends, however it ends.
struct InstallFlag {
  // Null means disarmed: the destructor then leaves the flag alone.
  std::shared_ptr<shell::Shell> shell;
  ~InstallFlag() {
    if (shell) shell->installing_update.store(false);
  }
};

}  // namespace

std::string to_json(const UpdateInfo& info) {
  kb::json::TextWriter w;
  w.begin_object();
  w.key("version");
  w.string(info.version);
  w.key("currentVersion");
  w.string(info.current_version);
  w.key("notes");
  optional_string(w, info.notes);
  w.key("date");
  optional_string(w, info.date);
  w.end_object();
  return w.take();
}

UpdateInfo info_of(const UpdateHandle& handle) {
  // The handle keeps the version whole, to match the signature's.
  UpdateInfo info{kb::util::shown_version(handle.version), handle.current_version, handle.notes, std::nullopt};
  // Without a date the field stays empty, and to_json writes it as null.
  if (handle.date) info.date = render_date(*handle.date);
  return info;
}

std::string render_date(const kb::util::DateTimeWithOffset& t) {
  // Nine padded digits keep the leading zeros that give the fraction its place: 5000000 ns becomes
  // "005000000", then "005". Zero ends as "0", because the loop stops at one digit.
  std::string fraction = fmt::format("{:09}", t.nanosecond);
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  // The sign is printed apart from the digits, since an offset under an hour would lose it in the
  // division: -1800 gives "-00:30:00".
  const int offset = std::abs(t.offset_seconds);
  // A width of four would count the minus sign, so it is written by hand: year -5 becomes "-0005".
  const std::string year = t.year < 0 ? fmt::format("-{:04}", -t.year) : fmt::format("{:04}", t.year);
  return fmt::format("{}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:{:02}", year, t.month, t.day, t.hour, t.minute,
                     t.second, fraction, t.offset_seconds < 0 ? '-' : '+', offset / 3600, offset / 60 % 60,
                     offset % 60);
}

// Expects a core already found busy: any role other than OnAir is reported as a handover, without
// a further check.
std::string busy_error(kb::core::BroadcasterApi& core) {
  if (core.role() == kb::api::Role::OnAir) {
    return shell_error_json("update_while_on_air", "updates are never installed while on air");
  }
  return shell_error_json("update_while_transition", "a handover involving this device is in progress");
}

// g++ 12 inlines asio's frame allocator into these coroutines and then takes
// its aligned allocation and its matching release for a mismatched pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<JsonResult> check_update(AppHandle& app, Settings settings) {
  // A placeholder that each path below replaces; the single exit lets one line log any failure.
  JsonResult result = kb::util::err(std::string());
  auto updater = Updater::create(std::move(settings));
  if (!updater) {
    result = kb::util::err(shell_error_json("update_check_failed", updater.error()));
  } else {
    auto checked = co_await updater.value().check();
    if (!checked) {
      result = kb::util::err(shell_error_json("update_check_failed", checked.error()));
    } else {
      auto& found = checked.value();
      std::optional<UpdateInfo> info;
      // Built before the handle is moved into the shell; from there on info, not found, tells
      // whether there is an update.
      if (found) info = info_of(*found);
      // An empty result is handed over too, so the shell is told of each successful check and not
      // only of those that found something.
      if (auto shell = app.state<shell::Shell>()) shell->put_pending_update(std::move(found));
      if (info) {
        LOG.info("update available: {} -> {}", info->current_version, kb::util::cut_for_log(info->version));
        result = to_json(*info);
      } else {
        LOG.info("no update available");
        result = std::string("null");
      }
    }
  }
  if (!result) LOG.info("update check failed: {}", result.error());
  co_return result;
}

asio::awaitable<JsonResult> install_update(AppHandle& app, std::shared_ptr<kb::core::BroadcasterApi> core,
                                           Settings settings, Restart restart) {
  auto shell = app.state<shell::Shell>();
  if (!shell || !core) co_return kb::util::err(shell_error_json("core_unavailable", "the audio core is still starting"));
  // A first refusal that spares a pointless download; the state can change while downloading, so
  // reserve_maintenance decides again afterwards.
  if (core->busy()) co_return kb::util::err(busy_error(*core));
  // The exchange tests and sets in one step, so of two concurrent calls only one goes on. The
  // guard is created after it: a refused call must not clear the flag of the install under way.
  if (shell->installing_update.exchange(true)) co_return kb::util::err(in_progress());
  InstallFlag flag{shell};

  // Nothing below puts the handle back, whichever step fails.
  auto handle = shell->take_pending_update();
  if (!handle) co_return kb::util::err(shell_error_json("update_not_found", "check for updates first"));
  LOG.info("downloading update {}", kb::util::cut_for_log(handle->version));

  auto updater = Updater::create(std::move(settings));
  if (!updater) co_return kb::util::err(shell_error_json("update_download_failed", updater.error()));
  // Both callbacks are empty: the page hears nothing of the download's progress.
  auto package = co_await updater.value().download(*handle, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
  if (!package) co_return kb::util::err(shell_error_json("update_download_failed", package.error()));

  // Taken only now, so the station may still go on air during the download. A failed install drops
  // the hold with this frame.
  auto hold = core->reserve_maintenance();
  if (!hold) {
    switch (hold.error().kind()) {
      case kb::api::CoreError::Kind::OnAir: co_return kb::util::err(busy_error(*core));
      case kb::api::CoreError::Kind::Maintenance: co_return kb::util::err(in_progress());
      default:
        co_return kb::util::err(shell_error_json("update_install_failed", hold.error().display()));
    }
  }
  LOG.warn("installing update {} (the app restarts)", handle->version);

  const Updater& u = updater.value();
  // The job borrows the updater, handle and package from this frame, so they must stay in place
  // until the join returns.
  auto installed = co_await app.runtime()
                       .spawn_blocking([&u, &handle, &package] { return u.install(*handle, package.value()); })
                       .async_join();
  // Two layers can fail: here the job itself, below the install's own result.
  if (!installed) {
    co_return kb::util::err(shell_error_json("update_install_failed", installed.error().description));
  }
  if (!installed.value()) {
    co_return kb::util::err(shell_error_json("update_install_failed", installed.value().error()));
  }

  // The coroutine never returns after this point, so the guard's work is done by hand and the
  // guard disarmed.
  shell->installing_update.store(false);
  flag.shell.reset();
  shell->quitting.store(true);
  // The hold moves into the restart, leaving no gap in which the core could go on air.
  restart(app, u.target(), std::move(hold).value());
  // The restart ends the process; this command never answers.
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  // The loop has no exit, so control cannot run off the end without a JsonResult.
  for (;;) co_await forever.async_wait(asio::use_awaitable);
}
#pragma GCC diagnostic pop

}  // namespace kestrun_broadcaster_app::commands
