// Terminal services: clearing the screen, hiding typed secrets, and keeping
// a console window of the program's own open at the end.
#pragma once

#include <functional>
#include <string_view>

namespace varnok::platform {

// Prepares the standard streams for the program's UTF-8 text: on Windows,
// console output and input through the wide console calls, and redirected
// streams in binary mode (line feeds and bytes unchanged); nothing to do on
// POSIX. Call first in main, before anything is read or written; later calls
// do nothing.
void initConsoleStreams();
bool stdinIsTerminal();
bool stdoutIsTerminal();
// Clears the console. Writes nothing when standard output is not a terminal,
// so output redirected to a file holds no control codes. Never fails.
void clearConsole();
// Turns echo of typed characters off or on when standard input is a terminal;
// does nothing otherwise.
void setInputEcho(bool enabled);
// Puts the terminal back as it was before the first setInputEcho(false).
// Safe to call at any time, also when echo was never touched; main calls it
// on every way out of the process.
void restoreTerminal();

// Why the process ends, for holdConsoleBeforeExit.
enum class ExitCause {
  Finished,     // the dialogue ended by itself (the user's choice or an error)
  Interrupted,  // Ctrl-C or Ctrl-Break, and the dialogue ended within the grace second
  // Ctrl-C or Ctrl-Break, and the dialogue had not ended when the grace
  // second was over: it may still be reading a line from the console.
  InterruptedPastGrace,
  Terminated,  // the window is being closed, or the user logs off, or the system shuts down
};

// Called last before the process ends. On Windows, when the program is alone
// in its console (it was started by a double-click and the window closes with
// it) and both standard streams are on that console, prints `prompt` on a
// line of its own and waits for Enter, so that the last lines can be read. It
// never waits when the window is closing, after an interrupt the dialogue did
// not answer in time, when started from a shell's window, or with redirected
// streams (see console_win32_internal.h for the rule). The wait also ends at
// the end of input and once `stopWaiting` returns true; it is called about
// every 100 ms and may itself wait that long (a second Ctrl-C, the window's
// close). Does nothing on POSIX, where a terminal outlives its programs.
void holdConsoleBeforeExit(ExitCause cause, std::string_view prompt,
                           const std::function<bool()>& stopWaiting);
// True when holdConsoleBeforeExit(cause, ...) would wait for Enter now.
bool holdsConsoleBeforeExit(ExitCause cause);

}  // namespace varnok::platform
