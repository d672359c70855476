// Error values and the Result alias every fallible operation returns.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace varnok {

// An immutable error: a message text and an optional cause. Copies share one
// state object, so copying is cheap and identity (sameAs) survives copies.
class Error {
 public:
  explicit Error(std::string message);

  // "context: cause" with `cause` kept as the cause.
  static Error wrap(std::string_view context, const Error& cause);

  const std::string& message() const { return state_->message; }
  // The wrapped cause, or nullptr.
  const Error* cause() const { return state_->cause.get(); }
  // True when both values are copies of one error (not a comparison of texts).
  bool sameAs(const Error& other) const { return state_ == other.state_; }

 private:
  struct State {
    std::string message;
    std::unique_ptr<Error> cause;
  };
  std::shared_ptr<const State> state_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for `return fail("text");` in functions returning Result<T>.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(const Error& error) { return std::unexpected<Error>(error); }

}  // namespace varnok
