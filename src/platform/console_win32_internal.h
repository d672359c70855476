// The wait before a console window of the program's own closes, in parts
// that tests reach: wine cannot start a program in a window of its own.
#pragma once

#include <functional>

#include "platform/console.h"

namespace varnok::platform {

// What the console tells about the program's start.
struct ConsoleFacts {
  // Processes attached to the program's console (GetConsoleProcessList): 1
  // when the program created it, as for a double-click; more when it shares
  // the window of the shell it was started from; 0 without a console.
  unsigned long consoleProcesses = 0;
  bool inputIsConsole = false;
  bool outputIsConsole = false;
};

// Whether to wait for Enter before the process ends. Only in a window of the
// program's own, with both streams on it: a shell's window stays open anyway,
// and redirected input has nobody to press Enter (redirected output, nothing
// to read in the window). Not when the window is closing (Windows ends the
// process within seconds whatever it does), nor after an interrupt that the
// dialogue did not answer in time (it may still be reading the console, and a
// wait would race it for the keys). After an interrupt that ended the work
// in time, the user still gets to read the last lines: the shutdown itself is
// over by then, and a second Ctrl-C ends the wait.
bool shouldHoldConsole(const ConsoleFacts& facts, ExitCause cause);

enum class WaitEnd { Enter, EndOfInput, Stopped };

// Waits until Enter is pressed (a line feed arrives) on `input`, input ends,
// or `stopWaiting` returns true; `stopWaiting` is called between looks at
// the input and should wait up to about 100 ms. `input`: a console input
// handle (keys typed before the wait are discarded), or a pipe.
WaitEnd waitForEnter(void* input, const std::function<bool()>& stopWaiting);

}  // namespace varnok::platform
