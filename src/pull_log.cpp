/*
 * Turns the events of a download task into time-stamped text lines. LogLines words the events and
 * hands the text to LogWriter, which escapes control bytes, adds the local time and writes under a
 * mutex. Between events LogLines keeps the pass number, the latest plan, a count of started files
 * and two clock readings. A pass's opening line can be triggered from three events but comes out
 * once, and progress events are thinned by time.
 */
#include "pull_log.h"

#include <ostream>
#include <utility>

#include <fmt/format.h>

#include "base/strings.h"
#include "console/output.h"
#include "history/history_store.h"
#include "i18n/translations.h"

namespace varnok {
namespace {

using console::formatFileSize;
using std::chrono::steady_clock;

// "1h02m", "3m05s", "48s".
std::string duration(int64_t seconds) {
  // The hour form cuts the seconds off: 3725 leaves 125 seconds past the hour, which gives "1h02m"
  // and drops the last 5.
  if (seconds >= 3600) return fmt::format("{}h{:02}m", seconds / 3600, seconds % 3600 / 60);
  if (seconds >= 60) return fmt::format("{}m{:02}s", seconds / 60, seconds % 60);
  return fmt::format("{}s", seconds);
}

}  // namespace

LogWriter::LogWriter(std::ostream& out, WallClock wallClock)
    : out_(out), wallClock_(std::move(wallClock)) {}

LogWriter::LogWriter(std::ostream& out)
    : LogWriter(out, [] { return std::time(nullptr); }) {}

void LogWriter::line(std::string_view text) {
  const std::string shown = escapeControlBytes(text);
  // The clock is read under the lock too, so lines from several threads stand in the order in
  // which their times were taken.
  std::scoped_lock lock(mu_);
  out_ << history::localTimestamp(wallClock_()) << ' ' << shown << '\n' << std::flush;
}

std::string progressLine(int64_t done, int64_t total, int64_t startBytes,
                         std::chrono::nanoseconds elapsed) {
  // An empty task counts as finished, which also avoids dividing by zero.
  const double percent =
      total <= 0 ? 100.0 : static_cast<double>(done) / static_cast<double>(total) * 100.0;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const int64_t fetched = done - startBytes;
  // Only bytes gained since the pass began count. With done 600, total 1000, startBytes 200 and 10
  // seconds elapsed, 400 bytes were gained, so the speed is 40 per second and the other 400 need
  // 10 seconds. Without a gain the speed is 0 and the time left stays unknown.
  const double speed = seconds > 0 && fetched > 0 ? static_cast<double>(fetched) / seconds : 0;
  std::string left = "time left unknown";
  if (done >= total) {
    left = "0s left";
  } else if (speed > 0) {
    // The cast truncates, so adding 0.5 rounds to the nearest second: 2.6 becomes 3.
    left = duration(static_cast<int64_t>(static_cast<double>(total - done) / speed + 0.5)) +
           " left";
  }
  return fmt::format("Progress: {:.1f}% ({} of {}), {}/s, {}", percent, formatFileSize(done),
                     formatFileSize(total), formatFileSize(static_cast<int64_t>(speed)), left);
}

LogLines::LogLines(LogWriter& log, Clock clock) : log_(log), clock_(std::move(clock)) {}

LogLines::LogLines(LogWriter& log) : LogLines(log, [] { return steady_clock::now(); }) {}

void LogLines::keyLeftOut(const std::string& key, storage::LeftOut why) {
  switch (why) {
    case storage::LeftOut::UnsafePath:
      log_.line("Left out, its local path would lie outside the folder: " + key);
      break;
    case storage::LeftOut::SameLocalPath:
      log_.line("Left out, an earlier key has its local path: " + key);
      break;
    case storage::LeftOut::ShortNameOfAnother:
      log_.line("Left out, its local path is the short name of another file or folder: " + key);
      break;
  }
}

void LogLines::keyRenamed(const std::string& key, const std::string& localPath) {
  log_.line(fmt::format("Renamed object key for Windows: {} -> {}", key, localPath));
}

void LogLines::nothingListed() { log_.line("No files found to download"); }

void LogLines::fileStale(const storage::FileInfo& file) {
  log_.line(i18n::format(i18n::T("stale_file_fetched_again"), {file.Key}));
}

void LogLines::fileDamaged(const storage::FileInfo& file) {
  log_.line("Found damaged by --verify, fetching it again: " + file.Key);
}

void LogLines::ledgerProblem(const Error& err, bool writing) {
  log_.line(
      i18n::format(i18n::T(writing ? "ledger_not_written" : "ledger_not_used"), {err.message()}));
}

void LogLines::planReady(const storage::TaskPlan& plan) {
  plan_ = plan;
  passLineOwed_ = true;
  // With nothing pending there is no archived count to wait for, so the line is written at once.
  if (plan.pendingFiles == 0) passLine(0);
}

void LogLines::archivedPending(size_t files) { passLine(files); }

void LogLines::passLine(size_t archived) {
  // The first caller wins: once archivedPending has written the line with its count, the
  // passLine(0) in downloadStarted does nothing.
  if (!passLineOwed_) return;
  passLineOwed_ = false;
  const std::string ofThem =
      archived == 0 ? ""
                    : fmt::format(" ({} of them archived: the data's provider must restore them "
                                  "first)",
                                  archived);
  log_.line(fmt::format("Pass {}: {} files listed, {} to fetch ({}){}, {} already in place ({})",
                        pass_, plan_.listedFiles, plan_.pendingFiles,
                        formatFileSize(plan_.totalSize), ofThem, plan_.skippedFiles,
                        formatFileSize(plan_.completedSize)));
}

void LogLines::downloadStarted(const storage::TaskPlan& plan) {
  plan_ = plan;
  passLine(0);
  started_ = 0;
  passStart_ = clock_();
  // Holds the first progress line back until a full kProgressGap of the pass has gone by.
  lastLine_ = passStart_;
}

void LogLines::progress(const storage::FileProgress& report) {
  const auto now = clock_();
  if (now - lastLine_ < kProgressGap) return;
  lastLine_ = now;
  // Bytes in place before the pass count towards the percentage but, passed as the starting point
  // too, not towards the speed.
  log_.line(progressLine(report.doneBefore + report.transferred,
                         plan_.completedSize + plan_.totalSize, plan_.completedSize,
                         now - passStart_));
}

void LogLines::retryPause(const storage::FileInfo& file, int attempt, int maxAttempts,
                          std::chrono::seconds pause) {
  log_.line(fmt::format("Retrying {} (attempt {} of {}) in {}s", file.Key, attempt, maxAttempts,
                        pause.count()));
}

void LogLines::fileFailed(const storage::FileInfo& file, int attempts, const Error& err) {
  log_.line(fmt::format("Failed: {} after {} attempts: {}", file.Key, attempts, err.message()));
  // No later pass can mend this one: say what must happen.
  if (err.kind() == ErrorKind::Archived) {
    log_.line(i18n::format(i18n::T("archived_file_failed"), {file.Key}));
  }
}

void LogLines::summary(const storage::DownloadStats& stats) {
  // Files the pass never started: it stopped after repeated failures of a
  // cause every file would meet, or was interrupted.
  const size_t unstarted = plan_.pendingFiles > started_ ? plan_.pendingFiles - started_ : 0;
  // With 10 files pending and 4 started, 6 are reported as not started. The comparison above keeps
  // a negative difference from wrapping to a huge size_t.
  log_.line(fmt::format("Pass {} ended: {} fetched, {} failed{}", pass_,
                        stats.successful.size(), stats.failed.size(),
                        unstarted == 0 ? "" : fmt::format(", {} not started", unstarted)));
}

void LogLines::restarting() {
  // Raised before the line is written, so that it names the pass about to run.
  ++pass_;
  log_.line(fmt::format("Trying the files not yet in place again in pass {}", pass_));
}

void LogLines::interrupted() {
  log_.line("Interrupted; partial files and their records stay for the next run");
}

}  // namespace varnok
