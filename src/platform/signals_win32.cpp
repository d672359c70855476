#include "platform/signals.h"

#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/signals_win32_internal.h"

namespace varnok::platform {
namespace {

// Longer than the entry's one-second grace, shorter than the time Windows
// allows a handler at logoff and shutdown; at close Windows itself ends the
// process after five seconds.
constexpr std::chrono::milliseconds kHoldForShutdown{4000};

// The one-slot queue between the handler's thread and waitForSignal.
struct SignalSlot {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::string> name;  // guarded by mutex
  bool woken = false;               // guarded by mutex: wakeSignalWait was called
};

SignalSlot& slot() {
  static SignalSlot instance;
  return instance;
}

BOOL WINAPI onConsoleControl(DWORD event) {
  try {
    return handleControlEvent(event, kHoldForShutdown) ? TRUE : FALSE;
  } catch (...) {
    return FALSE;
  }
}

}  // namespace

std::optional<std::string> controlEventName(unsigned long event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return std::string("interrupt");
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return std::string("terminated");
    default:
      return std::nullopt;
  }
}

bool handleControlEvent(unsigned long event, std::chrono::milliseconds hold) {
  std::optional<std::string> name = controlEventName(event);
  if (!name) return false;
  const bool ending = *name == "terminated";
  auto& s = slot();
  {
    std::scoped_lock lock(s.mutex);
    // A request arriving while one waits unread is dropped.
    if (!s.name) s.name = std::move(name);
  }
  s.cv.notify_all();
  if (ending) {
    // The process ends itself (the entry's exit) while this thread waits; the
    // wait is only a bound in case it does not.
    std::this_thread::sleep_for(hold);
  }
  return true;
}

void blockTerminationSignals() {
  // A program started with "start /b", or by a parent that made it a new
  // process group, inherits the flag that has the system drop Ctrl-C before
  // any handler sees it: cleared, so that Ctrl-C always interrupts.
  SetConsoleCtrlHandler(nullptr, FALSE);
  SetConsoleCtrlHandler(&onConsoleControl, TRUE);
}

std::optional<std::string> waitForSignal(std::chrono::milliseconds timeout) {
  auto& s = slot();
  std::unique_lock lock(s.mutex);
  if (timeout.count() < 0) timeout = std::chrono::milliseconds(0);
  s.cv.wait_for(lock, timeout, [&] { return s.name.has_value() || s.woken; });
  s.woken = false;
  std::optional<std::string> name = std::move(s.name);
  s.name.reset();
  return name;
}

bool canExitDuringSignalWait() { return false; }

void wakeSignalWait() {
  auto& s = slot();
  {
    std::scoped_lock lock(s.mutex);
    s.woken = true;
  }
  s.cv.notify_all();
}

}  // namespace varnok::platform
