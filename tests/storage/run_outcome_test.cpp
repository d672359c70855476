/*
 * Puts a RunOutcome through a table of run endings and compares both the logged events and the
 * returned Result with what each row expects. A row reports its interrupt first, then its
 * failures, then its setup errors, and calls conclude last. The setup error thus wins although it
 * is told last, and the interrupt wins over failures that follow it.
 */
#include "storage/run_outcome.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/cancel.h"
#include "storage/event_log.h"

namespace varnok::storage {
namespace {

// Which of the run's last events come, and how the run ends, for each way
// its workers can leave it.
TEST(RunOutcome, ASetupErrorThenAnInterruptThenFailuresDecideTheEnd) {
  struct Case {
    const char* name;
    bool setupError;
    bool interrupted;
    std::vector<size_t> failed;  // in the order the files failed
    bool restart;                // the answer to the question
    std::vector<std::string> events;
    std::string end;  // "finished", "restart", "cancelled" or the error's text
  };
  const Case cases[] = {
      {"every file done", false, false, {}, false, {"summary"}, "finished"},
      {"failures are told in the order they happened, then the question",
       false,
       false,
       {2, 0},
       false,
       {"failed c after 3: broke", "failed a after 1: broke", "restart?", "summary"},
       "download task terminated by user"},
      {"a yes runs the task again",
       false,
       false,
       {1},
       true,
       {"failed b after 2: broke", "restart?", "summary", "restarting"},
       "restart"},
      {"an interrupt wins over a failure: no failure line, no question",
       false,
       true,
       {1},
       true,
       {"summary", "interrupted"},
       "cancelled"},
      {"a folder that cannot be made ends the run with its error alone",
       true,
       true,
       {1},
       true,
       {},
       "failed to download b: not a folder"},
  };
  const std::vector<FileInfo> files{{"a", 1}, {"b", 2}, {"c", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CancelContext ctx;
    RunOutcome outcome;
    if (c.interrupted) {
      ctx.cancel();
      outcome.interrupted();
    }
    // The attempt count is the index plus one, so each file has its own number: index 2 is file c
    // with 3 attempts, which gives "failed c after 3: broke".
    for (size_t index : c.failed) outcome.failed(index, static_cast<int>(index) + 1, Error("broke"));
    if (c.setupError) {
      outcome.setupFailed(Error("failed to download b: not a folder", ErrorKind::LocalIO));
      // The row expects the text of the first setup error, so a later one must not replace it.
      outcome.setupFailed(Error("a later one", ErrorKind::LocalIO));
    }
    EventLog log(c.restart);
    DownloadStats stats;
    const Result<RunEnd> end = outcome.conclude(ctx, files, stats, log);
    EXPECT_EQ(log.events(), c.events);
    std::string got;
    if (!end) {
      // Cancellation also arrives as an error, so it is told apart before the message is read.
      got = isCancelled(end.error()) ? "cancelled" : end.error().message();
    } else {
      got = *end == RunEnd::Finished ? "finished" : "restart";
    }
    EXPECT_EQ(got, c.end);
  }
}

}  // namespace
}  // namespace varnok::storage
