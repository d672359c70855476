#include "platform/console.h"

#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <mutex>

namespace varnok::platform {
namespace {

// The terminal settings before the first change. Written once under
// savedMutex; restoreTerminal reads them without the lock (it may run from an
// exit path where a lock could be held), which is safe because `saved` is set
// only after the settings are stored.
struct SavedTerminal {
  std::mutex mutex;
  termios settings{};
  std::atomic<bool> saved{false};
};

SavedTerminal& savedTerminal() {
  static SavedTerminal instance;
  return instance;
}

void writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

void initConsoleStreams() {}

bool stdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }
bool stdoutIsTerminal() {
  // Asked once per progress report; standard output does not change its kind.
  static const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  return terminal;
}

void clearConsole() {
  if (!stdoutIsTerminal()) return;
  std::cout.flush();
  std::fflush(stdout);
  // Home, erase screen, erase scroll-back.
  static constexpr char kClear[] = "\033[H\033[2J\033[3J";
  writeAll(STDOUT_FILENO, kClear, sizeof kClear - 1);
}

void setInputEcho(bool enabled) {
  if (!stdinIsTerminal()) return;
  termios current{};
  if (::tcgetattr(STDIN_FILENO, &current) != 0) return;
  auto& saved = savedTerminal();
  {
    std::scoped_lock lock(saved.mutex);
    if (!saved.saved.load()) {
      saved.settings = current;
      saved.saved.store(true);
    }
  }
  if (enabled) {
    current.c_lflag |= ECHO;
  } else {
    current.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  }
  // TCSANOW, not TCSAFLUSH: lines typed or pasted ahead stay in the input.
  ::tcsetattr(STDIN_FILENO, TCSANOW, &current);
}

void restoreTerminal() {
  auto& saved = savedTerminal();
  if (!saved.saved.load()) return;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved.settings);
}

void holdConsoleBeforeExit(ExitCause, std::string_view, const std::function<bool()>&) {}

bool holdsConsoleBeforeExit(ExitCause) { return false; }

}  // namespace varnok::platform
