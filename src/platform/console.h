// Terminal services: clearing the screen and hiding typed secrets.
#pragma once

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

}  // namespace varnok::platform
