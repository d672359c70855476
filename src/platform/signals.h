// Delivery of the interrupt and termination requests to the entry.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace varnok::platform {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and in every thread it starts
// afterwards), so that only waitForSignal takes them. Call from main before any
// thread starts. On Windows, installs the console control handler.
void blockTerminationSignals();

// Waits up to `timeout` for one interrupt or termination request. Returns its
// name, "interrupt" or "terminated" (SIGTERM, and SIGHUP from a closed
// terminal), or nullopt when none arrived.
std::optional<std::string> waitForSignal(std::chrono::milliseconds timeout);

}  // namespace varnok::platform
