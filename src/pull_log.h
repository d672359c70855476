// The output of a pull written to a file or a pipe: plain lines, each
// beginning with the local time, and nothing that moves a cursor or clears
// a screen.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>

#include "storage/download_observer.h"

namespace varnok {

// Writes whole lines, each "<local RFC 3339 time> <text>". Control bytes in
// the text (an object key may hold CR, LF or ESC) are written as \xNN, so a
// key can neither forge a line of its own nor drive a terminal that shows
// the log. Thread safety: line() may be called from any thread.
class LogWriter {
 public:
  using WallClock = std::function<std::time_t()>;
  // `out` must outlive the writer.
  LogWriter(std::ostream& out, WallClock wallClock);
  // The system's clock.
  explicit LogWriter(std::ostream& out);

  void line(std::string_view text);

 private:
  std::ostream& out_;
  WallClock wallClock_;
  std::mutex mu_;  // one line at a time, whole
};

// The events of a download task as log lines: one when a pass starts (files
// and bytes to fetch, how many of them archived, and already in place), one
// for each file that fails,
// is fetched again as a stale copy, is left out or waits for another
// attempt, a progress line at most every kProgressGap, and the end of each
// pass. Never asks: askRestart() answers no (the pull answers it itself).
// Thread safety: the task's events come one at a time.
class LogLines final : public storage::DownloadObserver {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kProgressGap{10};

  // `log` must outlive this object; `clock` times the progress lines.
  LogLines(LogWriter& log, Clock clock);
  explicit LogLines(LogWriter& log);

  void keyLeftOut(const std::string& key, storage::LeftOut why) override;
  void keyRenamed(const std::string& key, const std::string& localPath) override;
  void nothingListed() override;
  void sizingStarted() override {}
  void fileSkipped(const storage::FileInfo& /*file*/) override {}
  void fileStale(const storage::FileInfo& file) override;
  void fileDamaged(const storage::FileInfo& file) override;
  void ledgerProblem(const Error& err, bool writing) override;
  void planReady(const storage::TaskPlan& plan) override;
  void archivedPending(size_t files) override;
  void downloadStarted(const storage::TaskPlan& plan) override;
  void fileStarted(size_t /*position*/, const storage::FileInfo& /*file*/) override {
    ++started_;
  }
  void progress(const storage::FileProgress& report) override;
  void fileDone(const storage::FileInfo& /*file*/) override {}
  void retryPause(const storage::FileInfo& file, int attempt, int maxAttempts,
                  std::chrono::seconds pause) override;
  void fileFailed(const storage::FileInfo& file, int attempts, const Error& err) override;
  bool askRestart() override { return false; }
  void summary(const storage::DownloadStats& stats) override;
  void restarting() override;
  void interrupted() override;

 private:
  // The pass's first line, once: the plan with `archived` of its files.
  void passLine(size_t archived);

  LogWriter& log_;
  Clock clock_;
  int pass_ = 1;
  storage::TaskPlan plan_;
  // The pass's first line waits for its count of archived files, which
  // comes right after the plan when there are any.
  bool passLineOwed_ = false;
  size_t started_ = 0;  // files the pass started
  std::chrono::steady_clock::time_point passStart_;
  std::chrono::steady_clock::time_point lastLine_;
};

// The progress line: percent, bytes of the pass's task, the speed since the
// pass began and the time left at that speed. `done` and `total` count the
// whole task (skipped files included), `startBytes` what was there when the
// pass began.
std::string progressLine(int64_t done, int64_t total, int64_t startBytes,
                         std::chrono::nanoseconds elapsed);

}  // namespace varnok
