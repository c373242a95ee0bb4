#pragma once
#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/error.h"

namespace vex {

// A value or one ErrorCode. The archiver uses no exceptions: every fallible
// operation returns one of these and errors travel upward unchanged.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(ErrorCode error) : error_(error) { assert(error != ErrorCode::None); }
  Result(const T& value) : value_(value) {}
  Result(T&& value) : value_(std::move(value)) {}
  template <class U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, ErrorCode> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result> && !std::is_same_v<std::remove_cvref_t<U>, T>)
  Result(U&& value) : value_(std::forward<U>(value)) {}

  bool ok() const { return error_ == ErrorCode::None; }
  explicit operator bool() const { return ok(); }
  ErrorCode error() const { return error_; }

  T& value() & { assert(ok()); return *value_; }
  const T& value() const& { assert(ok()); return *value_; }
  T&& value() && { assert(ok()); return std::move(*value_); }
  T take() && { assert(ok()); return std::move(*value_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  ErrorCode error_ = ErrorCode::None;
  std::optional<T> value_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(ErrorCode error) : error_(error) {}
  bool ok() const { return error_ == ErrorCode::None; }
  explicit operator bool() const { return ok(); }
  ErrorCode error() const { return error_; }
  void take() && {}

 private:
  ErrorCode error_ = ErrorCode::None;
};

using Status = Result<void>;

}  // namespace vex

// Unwraps a Result inside a function that itself returns a Result: yields the
// value, or returns the error from the enclosing function.
#define VEX_TRY(expr)                                              \
  ({                                                               \
    auto&& vex_try_result_ = (expr);                               \
    if (!vex_try_result_.ok()) return vex_try_result_.error();     \
    std::move(vex_try_result_).take();                             \
  })
