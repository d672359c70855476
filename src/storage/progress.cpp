/*
 * Turns the counters of a running download into a full text screen and, at the end, a one-line
 * summary. Each progress call derives the percentage and speed from the context it is given and
 * keeps nothing between calls. Two small helpers wrap a failure with the file's name and decide by
 * error kind whether to try again.
 */
#include "storage/progress.h"

#include <cstdint>
#include <iostream>
#include <limits>

#include <fmt/format.h>

#include "console/output.h"

namespace varnok::storage {
namespace {

// Bytes per second over `elapsed`; 0 when no measurable time has passed.
int64_t speedOf(int64_t transferred, std::chrono::nanoseconds elapsed) {
  int64_t ns = elapsed.count();
  if (ns <= 0) return 0;
  // Whole seconds and the remainder are converted separately: 1500000000 ns gives 1 + 0.5 = 1.5 s,
  // so 3000000 bytes yield 2000000 per second.
  double seconds = static_cast<double>(ns / 1000000000) +
                   static_cast<double>(ns % 1000000000) / 1e9;
  double speed = static_cast<double>(transferred) / seconds;
  // The conversion to an integer is undefined outside its range.
  if (speed >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (speed <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(speed);
}

}  // namespace

Error makeDownloadError(const std::string& file, const Error& cause) {
  return Error::wrap("failed to download " + file, cause);
}

bool isRetryableError(const Error* err) {
  // A null error is not retryable, so callers need not test the pointer first.
  return err != nullptr && err->kind() == ErrorKind::Transient;
}

void printProgress(const ProgressContext& pc, int64_t /*increment*/, int64_t transferred,
                   int64_t total) {
  // The percentage covers the whole task, skipped files included, so totalDownloaded must already
  // contain completedSize for it to reach 100. With completedSize 400, totalSize 600,
  // totalDownloaded 500 and transferred 100, it shows 600 of 1000, or 60.0%.
  const int64_t currentTotalDownloaded = transferred + pc.totalDownloaded;
  const int64_t taskBytes = pc.completedSize + pc.totalSize;
  // A task of empty files only has no bytes to count; it is complete rather
  // than undefined.
  const double percentage =
      taskBytes == 0 ? 100.0
                     : static_cast<double>(currentTotalDownloaded) / static_cast<double>(taskBytes) *
                           100.0;
  // An average since startTime over the transferred bytes alone, not a momentary rate.
  const int64_t speed = speedOf(transferred, std::chrono::steady_clock::now() - pc.startTime);

  console::clearScreen();
  std::string screen;
  screen += fmt::format("Starting download task (Total: {} files, Completed: {}, Pending: {})\n",
                        pc.filesToDownload.size(), pc.skippedCount, pc.needDownloadFiles.size());
  screen += fmt::format("Total Size: {} (Downloaded: {}, Pending: {})\n\n",
                        console::formatFileSize(taskBytes),
                        console::formatFileSize(pc.completedSize),
                        console::formatFileSize(pc.totalSize));
  // The position counts from zero: 0 with three pending files shows [1/3].
  screen += fmt::format("Progress: [{}/{}]\n", pc.position + 1, pc.needDownloadFiles.size());
  screen += fmt::format("Current File: {}\n", pc.file.Key);
  if (pc.retryAttempts > 0) {
    screen += fmt::format("\u26a0\ufe0f Download failed {} times, attempt {} of {}\n",
                          pc.retryAttempts, pc.retryAttempts + 1, kFileRetry.maxAttempts);
  }
  screen += fmt::format("Speed: {}/s (Downloaded: {}/Total: {})\n", console::formatFileSize(speed),
                        console::formatFileSize(transferred), console::formatFileSize(total));
  screen += fmt::format("Total Progress: {:.1f}% ({}/{})\n", percentage,
                        console::formatFileSize(currentTotalDownloaded),
                        console::formatFileSize(taskBytes));
  std::cout << screen;
  std::cout.flush();
}

// A file recorded as failed repeatedly counts once, as failures are keyed by name; successes count
// per entry.
void printDownloadSummary(const DownloadStats& stats) {
  std::cout << fmt::format("\n\U0001F4CA Download completed: {} successful, {} failed\n",
                           stats.successful.size(), stats.failed.size());
}

}  // namespace varnok::storage
