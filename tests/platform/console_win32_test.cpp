// Standard streams when they are not a console, as in every test run: raw
// bytes both ways, and the clear-screen byte that "cls" writes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "platform/console.h"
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

}  // namespace
}  // namespace varnok::platform
