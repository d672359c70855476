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

// True where the process may end (std::_Exit) while another thread waits in
// waitForSignal: on POSIX the process ends with all its threads. On Windows
// that thread must have left the wait first, since ending the process around
// it can hang on the locks of its wait (seen under wine).
bool canExitDuringSignalWait();
// Ends the waitForSignal call in progress on another thread at once (it
// returns nullopt), or else the next one. On POSIX it does nothing and the
// call runs to its timeout.
void wakeSignalWait();

}  // namespace varnok::platform
