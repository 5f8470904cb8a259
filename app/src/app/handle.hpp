#pragma once
// The application handle: what the commands, the shell's threads and the
// window's callbacks share. The window shell fills it for real; tests and
// tools without a display use the headless one (app/headless.hpp).
//
// - The shared records (`shell::Shell`, the cloud link's, the services'), each
//   registered once by the set-up before any command runs and looked up by
//   type afterwards from any thread.
// - The main thread, as an executor.
// - The application's run time: its workers run the commands' tasks, its
//   blocking pool their blocking parts.
// - Events to the window: a name and a JSON payload.
// - The window's facilities and the desktop services (app/desktop.hpp).

#include "app/desktop.hpp"
#include "app/main_thread.hpp"

#include "runtime/runtime.hpp"
#include "util/result.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>

namespace kestrun_broadcaster_app {

class AppHandle {
public:
  AppHandle() = default;
  AppHandle(const AppHandle&) = delete;
  AppHandle& operator=(const AppHandle&) = delete;
  virtual ~AppHandle() = default;

  virtual const std::shared_ptr<MainThread>& main_thread() const = 0;
  virtual kestrun_broadcaster_core::runtime::Handle runtime() const = 0;
  // Sends the event `name` with its JSON payload to the window. May be called
  // from any thread.
  virtual kestrun_broadcaster_core::util::Result<void, std::string> emit(std::string_view name,
                                                                         std::string payload) = 0;
  // Fixed before the first command runs.
  virtual std::shared_ptr<Desktop> desktop() const = 0;

  // Registers the record of type T; a second record of one type is refused.
  template <typename T>
  bool manage(std::shared_ptr<T> record) {
    std::lock_guard guard(records_mutex_);
    return records_.emplace(std::type_index(typeid(T)), std::move(record)).second;
  }
  // The record of type T, or null when none is registered.
  template <typename T>
  std::shared_ptr<T> state() const {
    std::lock_guard guard(records_mutex_);
    auto it = records_.find(std::type_index(typeid(T)));
    if (it == records_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

private:
  mutable std::mutex records_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> records_;
};

}  // namespace kestrun_broadcaster_app
