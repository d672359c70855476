#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "platform/signals.h"

namespace varnok::platform {
namespace {

using std::chrono::milliseconds;

// Runs `body` in a child process (signal dispositions and masks are
// process-wide) and returns its exit status.
template <class F>
int inChild(F body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(SignalsTest, RequestsArriveByNameAndNotAsDeath) {
  struct Case {
    int signal;
    const char* name;
    bool ignoredAtStart;  // as for a background job of a non-interactive shell
  } cases[] = {
      {SIGINT, "interrupt", false},
      {SIGTERM, "terminated", false},
      {SIGINT, "interrupt", true},
      {SIGTERM, "terminated", true},
      // A closed terminal.
      {SIGHUP, "terminated", false},
      {SIGHUP, "terminated", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + " " + c.name +
                 std::string(c.ignoredAtStart ? " (ignored at start)" : ""));
    int status = inChild([&] {
      if (c.ignoredAtStart) ::signal(c.signal, SIG_IGN);
      blockTerminationSignals();
      if (waitForSignal(milliseconds(10))) return 2;  // nothing pending yet
      ::kill(::getpid(), c.signal);
      auto got = waitForSignal(milliseconds(5000));
      return got && *got == c.name ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
  }
}

}  // namespace
}  // namespace varnok::platform
