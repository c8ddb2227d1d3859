// Error values: a failure is a message, optionally wrapping the error that caused it.
// Nothing in this program throws across a function boundary; failures travel as these values.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace lumaquist {

/// A failure with a message, or success when empty. `wrap` chains a cause beneath a prefix.
class [[nodiscard]] Error {
public:
  /// Success.
  Error() = default;
  /// A failure with this message (lower case, no trailing period).
  explicit Error(std::string message)
      : failure_(std::make_shared<const Failure>(Failure{std::move(message), nullptr})) {}

  /// True when this is a failure.
  explicit operator bool() const { return failure_ != nullptr; }
  /// The same, named, for the call sites where a bare `if (f())` would read as "if f worked".
  bool failed() const { return failure_ != nullptr; }
  const std::string &message() const { return failure_ ? failure_->message : emptyMessage(); }
  /// The wrapped error, or nullptr when this error wraps nothing.
  const Error *cause() const { return failure_ ? failure_->cause.get() : nullptr; }

  friend Error wrap(std::string_view prefix, const Error &inner);

private:
  struct Failure {
    std::string message;
    std::shared_ptr<const Error> cause;
  };
  static const std::string &emptyMessage() {
    static const std::string empty;
    return empty;
  }

  // Success is one null pointer, so the many successes returned on hot paths (every token of
  // a JSON walk) cost next to nothing to make and drop.
  std::shared_ptr<const Failure> failure_;
};

/// "prefix: inner message", keeping `inner` reachable as the cause.
inline Error wrap(std::string_view prefix, const Error &inner) {
  std::string message;
  message.reserve(prefix.size() + 2 + inner.message().size());
  message.append(prefix).append(": ").append(inner.message());
  Error outer;
  outer.failure_ = std::make_shared<const Error::Failure>(
      Error::Failure{std::move(message), std::make_shared<const Error>(inner)});
  return outer;
}

/// A result or the error that prevented it.
template <class T> class [[nodiscard]] Expected {
public:
  Expected(T value) : value_(std::move(value)) {}
  Expected(Error error) : error_(std::move(error)) {}

  /// True when a value is held.
  explicit operator bool() const { return value_.has_value(); }
  T &operator*() { return *value_; }
  const T &operator*() const { return *value_; }
  T *operator->() { return &*value_; }
  const T *operator->() const { return &*value_; }
  const Error &error() const { return error_; }

private:
  std::optional<T> value_;
  Error error_;
};

} // namespace lumaquist
