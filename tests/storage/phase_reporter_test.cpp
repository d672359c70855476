#include "storage/phase_reporter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/event_log.h"

namespace varnok::storage {
namespace {

// The bytes a progress screen counts as done: the file's own and the rest.
std::vector<int64_t> shownDone(const EventLog& log) {
  std::vector<int64_t> done;
  for (const FileProgress& r : log.reports()) done.push_back(r.doneBefore + r.transferred);
  return done;
}

// A file whose first attempt wrote some bytes and failed, then one that
// succeeds: the second attempt's bytes replace the first's, so no screen
// counts more than the task holds, and the next file starts from the
// finished file's size.
TEST(PhaseReporter, AFailedAttemptsBytesAreNotCountedAgain) {
  EventLog log;
  const FileInfo a{"d/a", 1000};
  const FileInfo b{"d/b", 500};
  PhaseReporter reporter(log, 2, 0);
  reporter.fileStarted(a);
  reporter.progress(0, a, 0, 400, 1000);
  // The attempt failed; the next one starts over from the first byte.
  reporter.progress(0, a, 1, 500, 1000);
  reporter.progress(0, a, 1, 1000, 1000);
  reporter.fileDone(0, a, std::nullopt);
  reporter.fileStarted(b);
  reporter.progress(1, b, 0, 500, 500);
  reporter.fileDone(1, b, std::nullopt);
  EXPECT_EQ(shownDone(log), (std::vector<int64_t>{400, 500, 1000, 1500}));
  EXPECT_EQ(log.reports()[1].failedAttempts, 1);
  EXPECT_EQ(log.events(), (std::vector<std::string>{"start 0 d/a", "done d/a", "start 1 d/b",
                                                    "done d/b"}));
}

// Files in flight side by side count each other's bytes; a file that failed
// for good takes its bytes out of the count, and the skipped files' bytes
// count from the start.
TEST(PhaseReporter, FilesInFlightCountEachOthersBytesUntilOneFailsForGood) {
  EventLog log;
  const FileInfo a{"a", 100};
  const FileInfo b{"b", 200};
  const FileInfo c{"c", 300};
  PhaseReporter reporter(log, 3, 50);  // 50 bytes skipped
  reporter.fileStarted(a);
  reporter.fileStarted(b);
  reporter.fileStarted(c);
  reporter.progress(0, a, 0, 60, 100);   // 50 before it
  reporter.progress(1, b, 0, 120, 200);  // 50 + 60 before it
  reporter.progress(2, c, 0, 30, 300);   // 50 + 60 + 120
  reporter.attemptsEnded(1);             // b failed for good
  reporter.progress(0, a, 0, 100, 100);  // 50 + 30
  reporter.fileDone(0, a, Error("disk full", ErrorKind::LocalIO));
  reporter.progress(2, c, 0, 300, 300);  // 50 + 100
  std::vector<int64_t> before;
  for (const FileProgress& r : log.reports()) before.push_back(r.doneBefore);
  EXPECT_EQ(before, (std::vector<int64_t>{50, 110, 230, 80, 150}));
  EXPECT_EQ(log.events(), (std::vector<std::string>{"start 0 a", "start 1 b", "start 2 c",
                                                    "ledger write: disk full", "done a"}));
}

}  // namespace
}  // namespace varnok::storage
