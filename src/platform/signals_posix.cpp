#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

namespace varnok::platform {
namespace {

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // A closed terminal (SIGHUP) asks the program to end just as SIGTERM does.
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void blockTerminationSignals() {
  sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A program started with these signals ignored (a background job of a
  // non-interactive shell) would never receive them: an ignored signal is
  // dropped even while blocked. Back to the default, they stay pending for
  // waitForSignal.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGINT, &dfl, nullptr);
  ::sigaction(SIGTERM, &dfl, nullptr);
  ::sigaction(SIGHUP, &dfl, nullptr);
}

std::optional<std::string> waitForSignal(std::chrono::milliseconds timeout) {
  sigset_t set = terminationSignals();
  if (timeout.count() < 0) timeout = std::chrono::milliseconds(0);
  timespec wait{};
  wait.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  wait.tv_nsec = static_cast<long>((timeout.count() % 1000) * 1000000);
  for (;;) {
    int sig = ::sigtimedwait(&set, nullptr, &wait);
    if (sig == SIGINT) return std::string("interrupt");
    if (sig == SIGTERM || sig == SIGHUP) return std::string("terminated");
    // EINTR: another signal's handler ran; the remaining time is not tracked
    // because callers poll in a loop anyway.
    if (sig < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

bool canExitDuringSignalWait() { return true; }

void wakeSignalWait() {}

}  // namespace varnok::platform
