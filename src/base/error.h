// Error values and the Result alias every fallible operation returns.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace varnok {

// What went wrong, as far as a decision needs to know: whether to try again,
// to start over, or to give up. Set where the cause is known (the transport
// from its own codes, the client from the HTTP status, the file layer from
// errno, the downloader for bad data) and never guessed from a text, which may
// hold object keys and paths.
enum class ErrorKind {
  Permanent,           // another attempt would get the same answer
  Transient,           // a dropped connection, a timeout, an unexpected end, a busy service
  // The user interrupted the work. Only the one cancellation error has this
  // kind (cancelledError() in base/cancel.h, and its copies), so reading the
  // kind recognises exactly that error; see isCancelled.
  Cancelled,
  NotFound,            // the object or bucket does not exist
  PreconditionFailed,  // the object changed (If-Match did not hold)
  Corrupt,             // the data failed its checksum
  LocalIO,             // the local file system refused
  // The object sits in a cold storage class (Archive, ColdArchive,
  // DeepColdArchive) and cannot be read until its owner restores it: no
  // attempt before that can succeed.
  Archived,
};

// An immutable error: a kind, a message text and an optional cause. Copies
// share one state object, so copying is cheap and identity (sameAs) survives
// copies.
class Error {
 public:
  // Requires: `kind` is not Cancelled (only cancelledError() makes that kind).
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Permanent);

  // "context: cause" with `cause` kept as the cause, and the cause's kind;
  // but a wrapped cancellation is another error, of kind Permanent: whoever
  // means "we were cancelled" returns the cancellation error unchanged.
  static Error wrap(std::string_view context, const Error& cause);

  const std::string& message() const { return state_->message; }
  ErrorKind kind() const { return state_->kind; }
  // The wrapped cause, or nullptr.
  const Error* cause() const { return state_->cause.get(); }
  // True when both values are copies of one error (not a comparison of texts).
  bool sameAs(const Error& other) const { return state_ == other.state_; }

 private:
  friend const Error& cancelledError();
  struct CancellationTag {};
  Error(std::string message, CancellationTag);

  struct State {
    std::string message;
    ErrorKind kind = ErrorKind::Permanent;
    std::unique_ptr<Error> cause;
  };
  std::shared_ptr<const State> state_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for `return fail("text");` in functions returning Result<T>.
inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Permanent) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> fail(const Error& error) { return std::unexpected<Error>(error); }

}  // namespace varnok
