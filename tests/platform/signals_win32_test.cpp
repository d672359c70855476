#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/signals.h"
#include "platform/signals_win32_internal.h"

namespace varnok::platform {
namespace {

// Event numbers as the console passes them to a control handler.
constexpr unsigned long kCtrlC = 0;
constexpr unsigned long kCtrlBreak = 1;
constexpr unsigned long kClose = 2;
constexpr unsigned long kLogoff = 5;
constexpr unsigned long kShutdown = 6;

// A zero timeout polls without blocking; the loop ends at the first empty answer.
void drain() {
  while (waitForSignal(std::chrono::milliseconds(0))) {
  }
}

TEST(ConsoleControl, EventsBecomeTheSignalNames) {
  struct Case {
    unsigned long event;
    std::optional<std::string> want;
  };
  // 3, 4 and 7 must be declined: no name, false from the handler and nothing left waiting.
  const Case cases[] = {
      {kCtrlC, "interrupt"},   {kCtrlBreak, "interrupt"}, {kClose, "terminated"},
      {kLogoff, "terminated"}, {kShutdown, "terminated"}, {3, std::nullopt},
      {4, std::nullopt},       {7, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    drain();
    EXPECT_EQ(controlEventName(c.event), c.want);
    EXPECT_EQ(handleControlEvent(c.event, std::chrono::milliseconds(0)), c.want.has_value());
    EXPECT_EQ(waitForSignal(std::chrono::milliseconds(0)), c.want);
  }
}

// Only the first request waits in the one slot; the entry acts on it alone.
TEST(ConsoleControl, RequestWhileOneWaitsIsDropped) {
  drain();
  EXPECT_TRUE(handleControlEvent(kCtrlC, std::chrono::milliseconds(0)));
  // Still true although the request is dropped: the return value tells that the event is
  // recognised, not that it was stored.
  EXPECT_TRUE(handleControlEvent(kClose, std::chrono::milliseconds(0)));
  EXPECT_EQ(waitForSignal(std::chrono::milliseconds(0)), "interrupt");
  EXPECT_EQ(waitForSignal(std::chrono::milliseconds(0)), std::nullopt);
}

// The system's own dispatch of a console event to the handlers, as the thread
// it starts for Ctrl-C runs it.
using DispatchFn = DWORD(WINAPI*)(void*);

DispatchFn consoleDispatch() {
  for (const char* module : {"kernelbase.dll", "kernel32.dll"}) {
    if (HMODULE h = GetModuleHandleA(module)) {
      if (auto f = reinterpret_cast<DispatchFn>(
              reinterpret_cast<void*>(GetProcAddress(h, "CtrlRoutine")))) {
        return f;
      }
    }
  }
  return nullptr;
}

// Started by "start /b" or in a new process group, the program inherits the
// flag with which the system drops Ctrl-C; installing the handler clears it.
TEST(ConsoleControl, InheritedIgnoreFlagIsClearedSoCtrlCArrives) {
  DispatchFn dispatch = consoleDispatch();
  if (dispatch == nullptr) GTEST_SKIP() << "no CtrlRoutine to dispatch through";
  drain();
  ASSERT_TRUE(SetConsoleCtrlHandler(nullptr, TRUE));
  blockTerminationSignals();
  dispatch(reinterpret_cast<void*>(static_cast<uintptr_t>(CTRL_C_EVENT)));
  EXPECT_EQ(waitForSignal(std::chrono::milliseconds(0)), "interrupt");
}

}  // namespace
}  // namespace varnok::platform
