/*
 * Builds immutable error states, which copies of an Error share by pointer.
 */
#include "base/error.h"

#include <cassert>

namespace varnok {

Error::Error(std::string message, ErrorKind kind)
    : state_(std::make_shared<const State>(State{std::move(message), kind, nullptr})) {
  assert(kind != ErrorKind::Cancelled && "only cancelledError() is a cancellation");
}

Error::Error(std::string message, CancellationTag)
    : state_(std::make_shared<const State>(
          State{std::move(message), ErrorKind::Cancelled, nullptr})) {}

Error Error::wrap(std::string_view context, const Error& cause) {
  auto state = std::make_shared<State>();
  state->message = std::string(context) + ": " + cause.message();
  state->kind = cause.kind() == ErrorKind::Cancelled ? ErrorKind::Permanent : cause.kind();
  // The stored copy shares the cause's state, so sameAs still matches the original.
  state->cause = std::make_unique<Error>(cause);
  // A placeholder: its own state is replaced by the finished one, which is const from then on.
  Error e("");
  e.state_ = std::move(state);
  return e;
}

}  // namespace varnok
