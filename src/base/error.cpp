#include "base/error.h"

namespace varnok {

Error::Error(std::string message)
    : state_(std::make_shared<const State>(State{std::move(message), nullptr})) {}

Error Error::wrap(std::string_view context, const Error& cause) {
  Error e(std::string(context) + ": " + cause.message());
  auto state = std::make_shared<State>();
  state->message = e.message();
  state->cause = std::make_unique<Error>(cause);
  e.state_ = std::move(state);
  return e;
}

}  // namespace varnok
