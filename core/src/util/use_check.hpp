#pragma once
// Checks of the rules under which an object that is not synchronised itself may
// be used. They turn a data race that would corrupt state quietly, and rarely,
// into an abort with a message that names the object, both calls and both
// threads, every time two calls actually overlap.
//
// SerialUseCheck: calls may come from any thread, but one at a time (the owner
// holds a lock around them). Each public call opens a scope; a call entering
// while another thread's scope is open aborts. A call made from inside another
// call on the same thread is fine.
//
// OneThreadCheck: every call comes from one thread. It binds to the first
// thread that calls (or explicitly); a call from another thread aborts. An
// object handed to the thread that will own it is detached first, or rebound
// there.
//
// Both are built when KB_CHECKS is set (the CMake option of that name, on by
// default, so debug and test builds have them); without it the types are empty
// and every call compiles to nothing.
//
//   class StateFile {
//     ...
//     util::SerialUseCheck serial_{"StateFile"};
//   };
//   PersistedState StateFile::load() {
//     const auto in_use = serial_.enter();
//     ...

#include <atomic>
#include <cstdint>

#if defined(KB_CHECKS) && KB_CHECKS
#define KB_USE_CHECKS_ENABLED 1
#else
#define KB_USE_CHECKS_ENABLED 0
#endif

namespace kestrun_broadcaster_core::util {

inline constexpr bool kUseChecksEnabled = KB_USE_CHECKS_ENABLED != 0;

#if KB_USE_CHECKS_ENABLED

namespace detail {
// The calling thread's kernel id (never 0), the one the system's tools show.
std::uint32_t current_thread_id() noexcept;
[[noreturn]] void overlapping_calls(const char* object, const char* call, std::uint32_t holder,
                                    const char* holder_call) noexcept;
[[noreturn]] void call_from_foreign_thread(const char* object, const char* call, std::uint32_t owner) noexcept;
}  // namespace detail

class SerialUseCheck {
public:
  // `object` names the object's type in the message; it must outlive the check.
  explicit SerialUseCheck(const char* object) noexcept : object_(object) {}
  // A copy, or the target of an assignment, is another object: it starts unused.
  SerialUseCheck(const SerialUseCheck& other) noexcept : object_(other.object_) {}
  SerialUseCheck& operator=(const SerialUseCheck&) noexcept { return *this; }

  class [[nodiscard]] Scope {
  public:
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope() {
      if (outermost_) check_->holder_.store(0, std::memory_order_release);
    }

  private:
    friend class SerialUseCheck;
    Scope(const SerialUseCheck* check, bool outermost) noexcept : check_(check), outermost_(outermost) {}
    const SerialUseCheck* check_;
    bool outermost_;
  };

  // Marks the object in use by the calling thread until the scope ends; aborts
  // when another thread is inside. `call` defaults to the calling function.
  [[nodiscard]] Scope enter(const char* call = __builtin_FUNCTION()) const noexcept {
    const std::uint32_t me = detail::current_thread_id();
    std::uint32_t holder = 0;
    if (holder_.compare_exchange_strong(holder, me, std::memory_order_acquire, std::memory_order_relaxed)) {
      call_.store(call, std::memory_order_relaxed);
      return Scope(this, true);
    }
    if (holder == me) return Scope(this, false);
    detail::overlapping_calls(object_, call, holder, call_.load(std::memory_order_relaxed));
  }

private:
  const char* object_;
  mutable std::atomic<std::uint32_t> holder_{0};  // thread inside, 0 when none
  mutable std::atomic<const char*> call_{nullptr};  // the call it entered by
};

class OneThreadCheck {
public:
  // Unbound: the first call binds it.
  explicit OneThreadCheck(const char* object) noexcept : object_(object) {}
  // A copy is another object, unbound; assignment keeps the target's binding.
  OneThreadCheck(const OneThreadCheck& other) noexcept : object_(other.object_) {}
  OneThreadCheck& operator=(const OneThreadCheck&) noexcept { return *this; }

  // Binds to the calling thread when unbound; aborts when bound to another.
  void check(const char* call = __builtin_FUNCTION()) const noexcept {
    const std::uint32_t me = detail::current_thread_id();
    std::uint32_t owner = owner_.load(std::memory_order_relaxed);
    if (owner == me) return;
    if (owner == 0 && owner_.compare_exchange_strong(owner, me, std::memory_order_relaxed)) return;
    detail::call_from_foreign_thread(object_, call, owner);
  }
  // Binds to the calling thread, whatever it was bound to.
  void bind_to_current_thread() noexcept { owner_.store(detail::current_thread_id(), std::memory_order_relaxed); }
  // Unbinds: the next call binds again. For handing the object to its owner.
  void detach() noexcept { owner_.store(0, std::memory_order_relaxed); }

private:
  const char* object_;
  mutable std::atomic<std::uint32_t> owner_{0};  // 0 while unbound
};

#else

class SerialUseCheck {
public:
  constexpr explicit SerialUseCheck(const char*) noexcept {}
  class [[nodiscard]] Scope {
  public:
    ~Scope() {}  // user-provided, so an unused scope variable draws no warning
  };
  [[nodiscard]] Scope enter(const char* = nullptr) const noexcept { return {}; }
};

class OneThreadCheck {
public:
  constexpr explicit OneThreadCheck(const char*) noexcept {}
  void check(const char* = nullptr) const noexcept {}
  void bind_to_current_thread() noexcept {}
  void detach() noexcept {}
};

#endif

}  // namespace kestrun_broadcaster_core::util
