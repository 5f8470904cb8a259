#pragma once
// Errors are values: every fallible operation returns a Result<T, E>. It has the
// shape of std::expected, which clang 14 with libstdc++ cannot provide here.

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace kestrun_broadcaster_core::util {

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

  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  E& error() & { assert(!has_value()); return std::get<1>(v_); }
  const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <typename U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }
  template <typename U>
  T value_or(U&& fallback) && {
    return has_value() ? std::move(*this).value() : static_cast<T>(std::forward<U>(fallback));
  }

  // Maps the error type, keeping the value: `r.map_error(CoreError::from)`.
  template <typename F>
  auto map_error(F&& f) && -> Result<T, std::invoke_result_t<F, E&&>> {
    if (has_value()) return std::move(*this).value();
    return Unexpected<std::invoke_result_t<F, E&&>>(f(std::move(*this).error()));
  }

  bool operator==(const Result& o) const = default;

private:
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
  void value() const { assert(has_value()); }
  E& error() & { assert(!has_value()); return *error_; }
  const E& error() const& { assert(!has_value()); return *error_; }
  E&& error() && { assert(!has_value()); return std::move(*error_); }

  template <typename F>
  auto map_error(F&& f) && -> Result<void, std::invoke_result_t<F, E&&>> {
    if (has_value()) return {};
    return Unexpected<std::invoke_result_t<F, E&&>>(f(std::move(*error_)));
  }

  bool operator==(const Result& o) const = default;

private:
  std::optional<E> error_;
};

}  // namespace kestrun_broadcaster_core::util
