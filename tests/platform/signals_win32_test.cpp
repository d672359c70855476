/*
 * Passes console event numbers straight to the handler, without a real console event, and reads
 * the outcome back through waitForSignal. The pending request is shared state that outlives a
 * single check, so it is emptied before events are sent.
 */
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace varnok::platform
