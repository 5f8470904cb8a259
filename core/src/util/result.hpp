#pragma once
// Errors are values: every fallible operation returns a Result<T, E>. It has the
// shape of std::expected, which clang 14 with libstdc++ cannot provide here.
//
// Reading the side a Result does not hold (value() of an error, error() of a
// value, * or -> of an error) ends the process with a message on stderr, in
// every build: an assert would vanish from the release build, and reading the
// wrong alternative is a fault no caller could recover from anyway.
//
// Early returns: KB_TRY / KB_TRY_VOID (at the end of this file) replace the
// hand-written `if (!r) return err(std::move(r).error());` chains.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace kestrun_broadcaster_core::util {

namespace detail {

// Out of line and cold, so that the checked accessors stay small enough to
// inline and the happy path is one compare and a branch.
[[noreturn]] [[gnu::cold]] [[gnu::noinline]] inline void wrong_side_of_result(const char* access,
                                                                               const char* file,
                                                                               unsigned line) noexcept {
  std::fprintf(stderr, "util::Result: %s at %s:%u\n", access, file, line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace detail

template <typename E>
class Unexpected {
public:
  explicit Unexpected(E e) : error_(std::move(e)) {}
  E& error() & { return error_; }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

private:
  E error_;
};

// Builds the error side of a Result: `return err(CoreError::other("..."));`
template <typename E>
Unexpected<std::decay_t<E>> err(E&& e) {
  return Unexpected<std::decay_t<E>>(std::forward<E>(e));
}

// value() and error() take the caller's place as defaulted arguments, so the
// message of a wrong-side read names the line that made it. (std::source_location
// needs a builtin clang 14 lacks; these two builtins both compilers have.)
template <typename T, typename E>
class [[nodiscard]] Result {
public:
  using value_type = T;
  using error_type = E;

  template <typename U = T,
            typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                        !std::is_same_v<std::decay_t<U>, Result> &&
                                        !std::is_same_v<std::decay_t<U>, Unexpected<E>>>>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT: implicit like expected
  template <typename G>
  Result(Unexpected<G> e) : v_(std::in_place_index<1>, std::move(e).error()) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) & {
    return *value_ptr("value() read on a Result holding an error", file, line);
  }
  const T& value(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) const& {
    return *value_ptr("value() read on a Result holding an error", file, line);
  }
  T&& value(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) && {
    return std::move(*value_ptr("value() read on a Result holding an error", file, line));
  }
  E& error(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) & {
    return *error_ptr(file, line);
  }
  const E& error(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) const& {
    return *error_ptr(file, line);
  }
  E&& error(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) && {
    return std::move(*error_ptr(file, line));
  }

  // Operators cannot take the caller's place; the message names the operator.
  T& operator*() & { return *value_ptr("operator* used on a Result holding an error", __FILE__, __LINE__); }
  const T& operator*() const& {
    return *value_ptr("operator* used on a Result holding an error", __FILE__, __LINE__);
  }
  T&& operator*() && {
    return std::move(*value_ptr("operator* used on a Result holding an error", __FILE__, __LINE__));
  }
  T* operator->() { return value_ptr("operator-> used on a Result holding an error", __FILE__, __LINE__); }
  const T* operator->() const {
    return value_ptr("operator-> used on a Result holding an error", __FILE__, __LINE__);
  }

  template <typename U>
  T value_or(U&& fallback) const& {
    return has_value() ? *std::get_if<0>(&v_) : static_cast<T>(std::forward<U>(fallback));
  }
  template <typename U>
  T value_or(U&& fallback) && {
    return has_value() ? std::move(*std::get_if<0>(&v_)) : static_cast<T>(std::forward<U>(fallback));
  }

  // Maps the error type, keeping the value: `r.map_error(CoreError::from)`.
  template <typename F>
  auto map_error(F&& f) && -> Result<T, std::invoke_result_t<F, E&&>> {
    if (has_value()) return std::move(*std::get_if<0>(&v_));
    return Unexpected<std::invoke_result_t<F, E&&>>(f(std::move(*std::get_if<1>(&v_))));
  }

  bool operator==(const Result& o) const = default;

private:
  T* value_ptr(const char* what, const char* file, unsigned line) {
    if (!has_value()) [[unlikely]] detail::wrong_side_of_result(what, file, line);
    return std::get_if<0>(&v_);
  }
  const T* value_ptr(const char* what, const char* file, unsigned line) const {
    if (!has_value()) [[unlikely]] detail::wrong_side_of_result(what, file, line);
    return std::get_if<0>(&v_);
  }
  E* error_ptr(const char* file, unsigned line) {
    if (has_value()) [[unlikely]] detail::wrong_side_of_result("error() read on a Result holding a value", file, line);
    return std::get_if<1>(&v_);
  }
  const E* error_ptr(const char* file, unsigned line) const {
    if (has_value()) [[unlikely]] detail::wrong_side_of_result("error() read on a Result holding a value", file, line);
    return std::get_if<1>(&v_);
  }

  std::variant<T, E> v_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <typename G>
  Result(Unexpected<G> e) : error_(std::move(e).error()) {}  // NOLINT

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) const {
    if (!has_value()) [[unlikely]] detail::wrong_side_of_result("value() read on a Result holding an error", file, line);
  }
  E& error(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) & {
    return *error_ptr(file, line);
  }
  const E& error(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) const& {
    return *error_ptr(file, line);
  }
  E&& error(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) && {
    return std::move(*error_ptr(file, line));
  }

  template <typename F>
  auto map_error(F&& f) && -> Result<void, std::invoke_result_t<F, E&&>> {
    if (has_value()) return {};
    return Unexpected<std::invoke_result_t<F, E&&>>(f(std::move(*error_)));
  }

  bool operator==(const Result& o) const = default;

private:
  E* error_ptr(const char* file, unsigned line) {
    if (has_value()) [[unlikely]] detail::wrong_side_of_result("error() read on a Result holding a value", file, line);
    return &*error_;
  }
  const E* error_ptr(const char* file, unsigned line) const {
    if (has_value()) [[unlikely]] detail::wrong_side_of_result("error() read on a Result holding a value", file, line);
    return &*error_;
  }

  std::optional<E> error_;
};

}  // namespace kestrun_broadcaster_core::util

// Early returns from a function that returns a Result (or anything a
// util::Unexpected converts to), without GNU statement expressions, which
// -Wpedantic refuses:
//
//   KB_TRY(auto doc, json::parse(text));      // declares `doc` from the value,
//   KB_TRY(existing, read_count());            // or assigns an existing variable;
//   KB_TRY_VOID(write_all(fd, bytes));         // a Result<void, E> or a value
//                                              // whose value is not wanted.
//
// On an error both return `util::err(error)` at once; the function's own error
// type must be constructible from it (else convert first with map_error).
// KB_TRY expands to two statements and a declaration in the enclosing scope:
// use it as a statement of its own block, never as the lone body of an `if` or
// a loop, and at most once per line. Coroutines need co_return: not for them.
#define KB_TRY_CONCAT_INNER(a, b) a##b
#define KB_TRY_CONCAT(a, b) KB_TRY_CONCAT_INNER(a, b)
#define KB_TRY_NAME KB_TRY_CONCAT(kb_try_result_, __LINE__)

#define KB_TRY(declaration, expr)                                                         \
  auto KB_TRY_NAME = (expr);                                                              \
  if (!KB_TRY_NAME) return ::kestrun_broadcaster_core::util::err(std::move(KB_TRY_NAME).error()); \
  declaration = std::move(KB_TRY_NAME).value()

#define KB_TRY_VOID(expr)                                                                  \
  do {                                                                                     \
    auto kb_try_void_result = (expr);                                                      \
    if (!kb_try_void_result)                                                               \
      return ::kestrun_broadcaster_core::util::err(std::move(kb_try_void_result).error()); \
  } while (false)
