/*
 * Builds error states that wrapping nests: context "open" around "no space" reads "open: no space"
 * and keeps the cause's kind and a copy of the cause.
 */
#include "base/error.h"

namespace varnok {

Error::Error(std::string message, ErrorKind kind)
    : state_(std::make_shared<const State>(State{std::move(message), kind, nullptr})) {}

Error Error::wrap(std::string_view context, const Error& cause) {
  auto state = std::make_shared<State>();
  state->message = std::string(context) + ": " + cause.message();
  state->kind = cause.kind();
  state->cause = std::make_unique<Error>(cause);
  Error e("");
  e.state_ = std::move(state);
  return e;
}

}  // namespace varnok
