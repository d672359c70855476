/*
 * Checks the rule for repeating a failed download, the wording of errors and of the closing
 * summary, and the progress screen. The screen tests fill a TaskState, turn it into a
 * ProgressContext and capture what printProgress writes, so they compare the exact text a user
 * sees. Start times are set in the past instead of waiting, which keeps the speed line
 * predictable. Skipped bytes and pending bytes are stored apart, and the screen's totals are their
 * sum.
 */
#include "storage/progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "console/cout_capture.h"

namespace varnok::storage {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using std::chrono::steady_clock;

// Another attempt is decided by the error's kind alone; the words of its text,
// which hold keys and paths, never change it.
TEST(RetryRule, DecidedByTheKindNeverByTheText) {
  struct Case {
    const char* name;
    std::string text;
    ErrorKind kind;
    bool want;
  };
  // Several texts contradict their kind on purpose: a key with "eof" in "geofence" or a path with
  // "timeout" must not be retried, while the bare text "x" must be, because its kind is Transient.
  const Case cases[] = {
      {"connection reset", "connection reset: Connection reset by peer", ErrorKind::Transient,
       true},
      {"timeout", "timeout: no data received for 30000 ms", ErrorKind::Transient, true},
      {"unexpected EOF", "unexpected EOF: transfer closed", ErrorKind::Transient, true},
      {"busy service", "oss: service error: status 503, ServiceUnavailable", ErrorKind::Transient,
       true},
      {"a transient cause without any known word", "x", ErrorKind::Transient, true},
      {"access denied", "oss: service error: status 403, AccessDenied", ErrorKind::Permanent,
       false},
      {"missing object", "oss: service error: status 404, NoSuchKey", ErrorKind::NotFound, false},
      {"checksum mismatch, key with eof",
       "oss: CRC-64 mismatch for geo/geofence.csv: crc64 of the downloaded data 1, the service "
       "reports 2",
       ErrorKind::Corrupt, false},
      {"checksum mismatch, key with network", "oss: CRC-64 mismatch for network/x.bin",
       ErrorKind::Corrupt, false},
      {"local file, path with connection words",
       "write /data/connection reset/timeout.bin: No space left on device", ErrorKind::LocalIO,
       false},
      {"object changed", "oss: object a changed during download", ErrorKind::PreconditionFailed,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err(c.text, c.kind);
    EXPECT_EQ(isRetryableError(&err), c.want);
    // Context put before the cause keeps the cause's kind.
    Error wrapped = Error::wrap("failed to download k", err);
    EXPECT_EQ(isRetryableError(&wrapped), c.want);
  }
  // No error means nothing to repeat, so a null pointer is a valid argument. A cancellation is not
  // repeated either, or an interrupt would start another attempt.
  EXPECT_FALSE(isRetryableError(nullptr));
  EXPECT_FALSE(isRetryableError(&cancelledError()));
}

TEST(DownloadError, NamesTheKeyAndKeepsTheCause) {
  Error cause("access is denied");
  Error err = makeDownloadError("a/b.txt", cause);
  EXPECT_EQ(err.message(), "failed to download a/b.txt: access is denied");
  // Asserted before the dereference below, since cause() returns a pointer that can be null.
  ASSERT_NE(err.cause(), nullptr);
  EXPECT_TRUE(err.cause()->sameAs(cause));
}

TEST(DownloadSummary, CountsSuccessesAndFailures) {
  struct Case {
    std::vector<std::string> successful;
    std::vector<std::string> failed;
    const char* want;
  };
  const Case cases[] = {
      {{"a", "b", "c"}, {}, "\n📊 Download completed: 3 successful, 0 failed\n"},
      {{"a", "b"}, {"c"}, "\n📊 Download completed: 2 successful, 1 failed\n"},
      {{}, {}, "\n📊 Download completed: 0 successful, 0 failed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    DownloadStats stats;
    stats.successful = c.successful;
    // Failures are a map by key, so a key recorded twice would count once; successes are a plain
    // list.
    for (const std::string& key : c.failed) stats.failed.insert_or_assign(key, Error("x"));
    console::CoutCapture capture;
    printDownloadSummary(stats);
    EXPECT_EQ(capture.text(), c.want);
  }
}

// The task's working state as the progress callback sees it.
struct TaskState {
  // Bytes finished before the current file, with the skipped ones included. In the first screen
  // test that is 20 skipped plus 10 fetched, so 30.
  int64_t totalDownloaded = 0;
  int64_t completedSize = 0;
  // Pending bytes only. The task's full size is this plus completedSize.
  int64_t totalSize = 0;
  std::vector<FileInfo> filesToDownload;
  int skippedCount = 0;
  std::vector<FileInfo> needDownloadFiles;
  // Failed attempts of the current file so far; the screen shows the running attempt as this plus
  // one.
  int retryAttempts = 0;
};

// position counts from 0 within needDownloadFiles, not within all files. at() throws if a test
// passes one outside that list.
std::string screen(const TaskState& s, int position, steady_clock::time_point start,
                   int64_t transferred, int64_t total) {
  const ProgressContext pc{s.totalDownloaded, s.completedSize, s.totalSize,
                           s.filesToDownload, s.skippedCount,  s.needDownloadFiles,
                           position,          s.needDownloadFiles.at(position),
                           s.retryAttempts,   start};
  console::CoutCapture capture;
  printProgress(pc, 0, transferred, total);
  return capture.text();
}

TEST(ProgressScreen, ShowsTheTaskTheFileAndTheTotals) {
  // 20 bytes skipped; pending files of 10 and 30 bytes, the first one done.
  TaskState s;
  s.filesToDownload = {{"d/a", 10}, {"d/b", 20}, {"d/c", 30}};
  s.needDownloadFiles = {{"d/a", 10}, {"d/c", 30}};
  s.skippedCount = 1;
  s.completedSize = 20;
  s.totalSize = 40;
  s.totalDownloaded = 30;
  // Started so long ago that 15 bytes make a speed of 0 bytes per second.
  const auto longAgo = steady_clock::now() - hours(24 * 365);
  // Position 1 is shown as "[2/2]", counted from 1 and over the pending files only. The total size
  // of 60 is the 20 skipped bytes plus the 40 pending ones.
  const std::string header =
      "Starting download task (Total: 3 files, Completed: 1, Pending: 2)\n"
      "Total Size: 60.00 B (Downloaded: 20.00 B, Pending: 40.00 B)\n"
      "\n"
      "Progress: [2/2]\n"
      "Current File: d/c\n";
  // 30 bytes done earlier plus 15 of this file make 45, and 45 of 60 is 75.0%. The speed line in
  // contrast covers the current file alone, 15 of 30.
  const std::string tail =
      "Speed: 0.00 B/s (Downloaded: 15.00 B/Total: 30.00 B)\n"
      "Total Progress: 75.0% (45.00 B/60.00 B)\n";

  struct Case {
    const char* name;
    int retryAttempts;
    const char* warning;
  };
  const Case cases[] = {
      {"first attempt: no warning", 0, ""},
      {"third attempt", 2, "⚠️ Download failed 2 times, attempt 3 of 5\n"},
      {"fifth attempt", 4, "⚠️ Download failed 4 times, attempt 5 of 5\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.retryAttempts = c.retryAttempts;
    EXPECT_EQ(screen(s, 1, longAgo, 15, 30), header + c.warning + tail);
  }
}

TEST(ProgressScreen, TotalPercentageEdges) {
  const auto longAgo = steady_clock::now() - hours(24 * 365);
  struct Case {
    const char* name;
    int64_t completedSize, totalSize, totalDownloaded, transferred, total;
    const char* want;
  };
  // The share is (totalDownloaded + transferred) / (completedSize + totalSize). In the last case
  // that is 3 GB + 512 GB = 515 GB over 3 GB + 1024 GB = 1027 GB, so 50.1%, while 1027 GB itself
  // prints as 1.00 TB. A total of zero shows 100% instead of dividing by it, and a share above
  // 100% is not capped.
  const Case cases[] = {
      {"start of the task", 0, 300, 0, 0, 300, "Total Progress: 0.0% (0.00 B/300.00 B)\n"},
      {"rounded to one decimal", 0, 3, 0, 2, 3, "Total Progress: 66.7% (2.00 B/3.00 B)\n"},
      {"object grew after the listing", 0, 100, 0, 150, 150,
       "Total Progress: 150.0% (150.00 B/100.00 B)\n"},
      {"only empty files", 0, 0, 0, 0, 0, "Total Progress: 100.0% (0.00 B/0.00 B)\n"},
      {"large sizes", int64_t{3} << 30, int64_t{1} << 40, int64_t{3} << 30, int64_t{1} << 39,
       int64_t{1} << 40, "Total Progress: 50.1% (515.00 GB/1.00 TB)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskState s;
    s.filesToDownload = {{"k", c.total}};
    s.needDownloadFiles = {{"k", c.total}};
    s.completedSize = c.completedSize;
    s.totalSize = c.totalSize;
    s.totalDownloaded = c.totalDownloaded;
    const std::string text = screen(s, 0, longAgo, c.transferred, c.total);
    // The sizes are unsigned: with a shorter text the subtraction below would wrap around and
    // substr would throw instead of reporting a mismatch.
    ASSERT_GE(text.size(), std::string(c.want).size());
    EXPECT_EQ(text.substr(text.size() - std::string(c.want).size()), c.want) << text;
  }
}

TEST(ProgressScreen, SpeedIsBytesOverTheTimeSinceTheFileStarted) {
  TaskState s;
  s.filesToDownload = {{"k", int64_t{4} << 30}};
  s.needDownloadFiles = s.filesToDownload;
  s.totalSize = int64_t{4} << 30;
  // 3600 MiB over a little more than an hour: just under 1 MiB per second.
  const std::string text =
      screen(s, 0, steady_clock::now() - seconds(3600), int64_t{3600} << 20, int64_t{4} << 30);
  const std::string lead = "Speed: ";
  const size_t at = text.find(lead);
  ASSERT_NE(at, std::string::npos) << text;
  // strtod stops at the blank before the unit, so it reads just the number.
  const double shown = std::strtod(text.c_str() + at + lead.size(), nullptr);
  // Just under 1024 KB per second however long the test takes (up to an hour
  // more); never bytes per millisecond or per nanosecond.
  EXPECT_NE(text.find(" KB/s", at), std::string::npos) << text;
  // 512 is the speed after two hours, 1024 the speed after exactly one. A wrong time unit would
  // miss this range by a factor of a thousand or more.
  EXPECT_GE(shown, 512.0) << text;
  EXPECT_LE(shown, 1024.0) << text;
  EXPECT_NE(text.find("(Downloaded: 3.52 GB/Total: 4.00 GB)\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace varnok::storage
