#include "storage/file_attempts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "base/retry.h"
#include "storage/file_retry.h"

namespace varnok::storage {
namespace {

using std::chrono::seconds;

// Attempts whose results come from a script: 'T' a transient failure, 'P' a
// permanent one, 'L' a local I/O fault, 'C' a corrupt download, 'S' success.
// Pauses are recorded, not waited for.
struct ScriptedFile {
  std::string script;
  std::vector<int> failedBefore;  // what each attempt was told
  std::vector<std::string> log;   // "pause <n> <s>" and "attempt", in order

  AttemptsEnd run(const CancelContext& ctx = CancelContext::never()) {
    return attemptFile(
        ctx, kFileRetry,
        [](const CancelContext& c, std::chrono::milliseconds) { return c.cancelled(); },
        [this](int attempt, seconds pause) {
          log.push_back("pause " + std::to_string(attempt) + " " + std::to_string(pause.count()));
        },
        [this](int failedAttempts) -> Result<oss::DownloadResult> {
          failedBefore.push_back(failedAttempts);
          log.push_back("attempt");
          switch (script.at(failedBefore.size() - 1)) {
            case 'T': return fail("connection reset", ErrorKind::Transient);
            case 'P': return fail("access denied", ErrorKind::Permanent);
            case 'L': return fail("No space left on device", ErrorKind::LocalIO);
            case 'C': return fail("crc64 mismatch", ErrorKind::Corrupt);
            default: return oss::DownloadResult{5, "\"e\"", 0};
          }
        });
  }
};

TEST(FileAttempts, TransientFailuresAreTriedAgainAfterGrowingPausesUpToFiveAttempts) {
  struct Case {
    const char* name;
    std::string script;
    bool succeeds;
    int attempts;
    std::vector<std::string> log;
    std::string lastError;
  };
  const std::string a = "attempt";
  const Case cases[] = {
      {"the first attempt succeeds", "S", true, 1, {a}, ""},
      {"a transient failure, then success", "TS", true, 2, {a, "pause 2 1", a}, ""},
      {"the fifth attempt succeeds",
       "TTTTS",
       true,
       5,
       {a, "pause 2 1", a, "pause 3 2", a, "pause 4 4", a, "pause 5 8", a},
       ""},
      {"five transient failures: no pause after the last",
       "TTTTT",
       false,
       5,
       {a, "pause 2 1", a, "pause 3 2", a, "pause 4 4", a, "pause 5 8", a},
       "connection reset"},
      {"a permanent failure ends at once", "P", false, 1, {a}, "access denied"},
      {"a disk fault is not cured by asking again", "TL", false, 2, {a, "pause 2 1", a},
       "No space left on device"},
      {"a corrupt download gets one attempt", "C", false, 1, {a}, "crc64 mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFile file{c.script, {}, {}};
    const AttemptsEnd end = file.run();
    EXPECT_EQ(end.result.has_value(), c.succeeds);
    if (!c.succeeds) {
      ASSERT_FALSE(end.result.has_value());
      EXPECT_EQ(end.result.error().message(), c.lastError);
    }
    EXPECT_EQ(end.attempts, c.attempts);
    EXPECT_EQ(file.log, c.log);
    // Each attempt is told how many failed before it: the screen shows it.
    std::vector<int> counted;
    for (int i = 0; i < c.attempts; ++i) counted.push_back(i);
    EXPECT_EQ(file.failedBefore, counted);
  }
}

// An interrupt during an attempt ends the file with the cancellation error
// itself, whatever the attempt returned: no pause, no further attempt.
TEST(FileAttempts, AnInterruptDuringAnAttemptEndsTheFile) {
  for (const bool attemptSeesIt : {true, false}) {
    SCOPED_TRACE(attemptSeesIt);
    CancelContext ctx;
    int attempts = 0;
    const AttemptsEnd end = attemptFile(
        ctx, kFileRetry, sleepOn, [](int, seconds) { ADD_FAILURE() << "paused"; },
        [&](int) -> Result<oss::DownloadResult> {
          ++attempts;
          ctx.cancel();
          // The downloader returns the cancellation error; a transient
          // failure that raced the interrupt ends the file all the same.
          if (attemptSeesIt) return fail(ctx.error());
          return fail("connection reset", ErrorKind::Transient);
        });
    ASSERT_FALSE(end.result.has_value());
    EXPECT_TRUE(isCancelled(end.result.error()));
    EXPECT_EQ(attempts, 1);
  }
}

// Ctrl-C during the pause between attempts ends the pause and the file: with
// the real pause and an hour to wait, the call returns only because the
// pause woke on the interrupt.
TEST(FileAttempts, AnInterruptDuringThePauseEndsItAndTheFile) {
  CancelContext ctx;
  const RetryPolicy hourly{5, std::chrono::hours(1), false};
  std::jthread interrupter;
  int attempts = 0;
  const AttemptsEnd end = attemptFile(
      ctx, hourly, sleepOn,
      [&](int attempt, seconds pause) {
        EXPECT_EQ(attempt, 2);
        EXPECT_EQ(pause, std::chrono::hours(1));
        interrupter = std::jthread([&] { ctx.cancel(); });
      },
      [&](int) -> Result<oss::DownloadResult> {
        ++attempts;
        return fail("connection reset", ErrorKind::Transient);
      });
  ASSERT_FALSE(end.result.has_value());
  EXPECT_TRUE(isCancelled(end.result.error()));
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(end.attempts, 1);
}

}  // namespace
}  // namespace varnok::storage
