// Standard streams when they are not a console, as in every test run: raw
// bytes both ways, and the clear-screen byte that "cls" writes. The wait
// before a window of the program's own closes: its rule, and the wait on a
// pipe (wine cannot start a program in a window of its own).
#include <gtest/gtest.h>

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "platform/console.h"
#include "platform/console_win32_internal.h"
#include "test_support.h"

namespace varnok::platform {
namespace {

// The C library would turn "\n" into "\r\n" in text mode, and stop reading
// at a Ctrl-Z byte.
TEST(ConsoleWin32, RedirectedStreamsAreBinary) {
  initConsoleStreams();
  ASSERT_FALSE(stdoutIsTerminal());
  ASSERT_FALSE(stdinIsTerminal());
  for (FILE* stream : {stdout, stdin}) {
    int previous = _setmode(_fileno(stream), _O_BINARY);
    EXPECT_EQ(previous, _O_BINARY);
  }
}

TEST(ConsoleWin32, ClearingRedirectedOutputWritesOneFormFeed) {
  initConsoleStreams();
  const std::filesystem::path file = test::freshTempDir("console-win") / "out.bin";
  std::cout << "before\n" << std::flush;
  std::fflush(stdout);
  int saved = _dup(_fileno(stdout));
  ASSERT_GE(saved, 0);
  int fd = _wopen(file.wstring().c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0644);
  ASSERT_GE(fd, 0);
  _dup2(fd, _fileno(stdout));
  _close(fd);
  std::cout << "a\n";
  clearConsole();
  std::cout << "b\n" << std::flush;
  std::fflush(stdout);
  _dup2(saved, _fileno(stdout));
  _close(saved);
  EXPECT_EQ(test::readAll(file), "a\n\fb\n");
}

TEST(ConsoleWin32, HoldsOnlyAWindowOfItsOwnThatNothingElseCloses) {
  using C = ExitCause;
  const ConsoleFacts alone{1, true, true};
  const ConsoleFacts fromShell{2, true, true};  // cmd or PowerShell shares the window
  const ConsoleFacts noConsole{0, false, false};
  const ConsoleFacts inputRedirected{1, false, true};
  const ConsoleFacts outputRedirected{1, true, false};
  struct Case {
    const char* name;
    ConsoleFacts facts;
    ExitCause cause;
    bool want;
  };
  const Case cases[] = {
      {"double-click, the dialogue ended", alone, C::Finished, true},
      {"double-click, Ctrl-C ended the work in time", alone, C::Interrupted, true},
      {"double-click, Ctrl-C while the dialogue still reads", alone, C::InterruptedPastGrace,
       false},
      {"double-click, the window is closing", alone, C::Terminated, false},
      {"started from a shell", fromShell, C::Finished, false},
      {"started from a shell, Ctrl-C", fromShell, C::Interrupted, false},
      {"no console", noConsole, C::Finished, false},
      {"input redirected", inputRedirected, C::Finished, false},
      {"output redirected", outputRedirected, C::Finished, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shouldHoldConsole(c.facts, c.cause), c.want);
  }
}

// Redirected streams, as in every test run: no prompt and no wait.
TEST(ConsoleWin32, RedirectedStreamsNeverHold) {
  bool asked = false;
  holdConsoleBeforeExit(ExitCause::Finished, "Press Enter", [&] {
    asked = true;
    return true;
  });
  EXPECT_FALSE(asked);
}

// The wait reads a pipe as it would the console: it ends at a line feed, at
// the end of input, or when asked to stop, whichever comes first.
TEST(ConsoleWin32, WaitForEnterEndsAtALineTheEndOrAStop) {
  struct Case {
    const char* name;
    std::string written;  // then the writer waits, or closes the pipe
    bool closeAfter;
    WaitEnd want;
  };
  const Case cases[] = {
      {"Enter after other keys", "abc\r\n", false, WaitEnd::Enter},
      {"only other keys, then the stop", "abc", false, WaitEnd::Stopped},
      {"nothing, then the stop", "", false, WaitEnd::Stopped},
      {"the end of input", "no line feed", true, WaitEnd::EndOfInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    ASSERT_TRUE(CreatePipe(&read, &write, nullptr, 0));
    std::atomic<bool> written{false};
    std::jthread writer([&] {
      DWORD n = 0;
      if (!c.written.empty()) {
        WriteFile(write, c.written.data(), static_cast<DWORD>(c.written.size()), &n, nullptr);
      }
      if (c.closeAfter) {
        CloseHandle(write);
        write = nullptr;
      }
      written = true;
    });
    // Asked to stop only once everything was written, and read, if it was
    // going to end the wait: a stop before then would hide a missed line.
    int looksAfterWriting = 0;
    WaitEnd got = waitForEnter(read, [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return written && ++looksAfterWriting > 3;
    });
    EXPECT_EQ(got, c.want);
    writer.join();
    CloseHandle(read);
    if (write != nullptr) CloseHandle(write);
  }
}

}  // namespace
}  // namespace varnok::platform
