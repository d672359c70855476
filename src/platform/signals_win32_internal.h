// The console control handler's translation, reachable for tests: wine cannot
// deliver the close, logoff and shutdown events, so tests call it directly.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace varnok::platform {

// The name queued for a console control event ("interrupt" for Ctrl-C and
// Ctrl-Break, "terminated" for close, logoff and shutdown), or nullopt for
// events the program leaves to the next handler.
std::optional<std::string> controlEventName(unsigned long event);

// The handler's body: queues the event's name (when the one slot is free) and
// returns whether the event was handled. For close, logoff and shutdown,
// Windows ends the process as soon as the handler returns, so it first waits
// up to `hold` for the process to finish its shutdown and end itself.
bool handleControlEvent(unsigned long event, std::chrono::milliseconds hold);

}  // namespace varnok::platform
