#include "console/task_screen.h"

#include <cstdint>
#include <iostream>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/strings.h"
#include "console/line_reader.h"
#include "console/output.h"
#include "i18n/translations.h"
#include "storage/file_retry.h"

namespace varnok::console {
namespace {

using std::chrono::steady_clock;

// Bytes per second over `elapsed`; 0 when no measurable time has passed.
int64_t speedOf(int64_t transferred, std::chrono::nanoseconds elapsed) {
  int64_t ns = elapsed.count();
  if (ns <= 0) return 0;
  double seconds = static_cast<double>(ns / 1000000000) +
                   static_cast<double>(ns % 1000000000) / 1e9;
  double speed = static_cast<double>(transferred) / seconds;
  // The conversion to an integer is undefined outside its range.
  if (speed >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (speed <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(speed);
}

// The two lines that open the download phase and every progress screen.
std::string header(const storage::TaskPlan& plan) {
  std::string text =
      fmt::format("Starting download task (Total: {} files, Completed: {}, Pending: {})\n",
                  plan.listedFiles, plan.skippedFiles, plan.pendingFiles);
  text += fmt::format("Total Size: {} (Downloaded: {}, Pending: {})\n\n",
                      formatFileSize(plan.completedSize + plan.totalSize),
                      formatFileSize(plan.completedSize), formatFileSize(plan.totalSize));
  return text;
}

// The line for a key left out, also as it is repeated after the summary.
std::string leftOutLine(const std::string& key, storage::LeftOut why) {
  switch (why) {
    case storage::LeftOut::UnsafePath:
      return fmt::format("Skipping unsafe object key: {}\n", key);
    case storage::LeftOut::SameLocalPath:
      return fmt::format("Skipping object key with the local path of another: {}\n", key);
    case storage::LeftOut::ShortNameOfAnother:
      return fmt::format(
          "Skipping object key that is the short name of another file or folder there: {}\n",
          key);
  }
  return fmt::format("Skipping object key: {}\n", key);
}

}  // namespace

TaskScreen::TaskScreen(LineReader* reader, std::ostream& out, Clock clock)
    : reader_(reader), out_(out), clock_(std::move(clock)) {}

TaskScreen::TaskScreen(LineReader* reader)
    : TaskScreen(reader, std::cout, [] { return steady_clock::now(); }) {}

void TaskScreen::write(std::string_view text) { out_ << text; }

void TaskScreen::clear() {
  out_.flush();
  // Writes nothing unless standard output is a terminal, so a screen written
  // to another stream is only ever cleared along with the terminal.
  clearScreen();
}

void TaskScreen::keyLeftOut(const std::string& key, storage::LeftOut why) {
  write(leftOutLine(key, why));
  if (leftOutKeys_.size() < kRepeatedKeys) leftOutKeys_.emplace_back(key, why);
  ++leftOutCount_;
}

void TaskScreen::keyRenamed(const std::string& key, const std::string& localPath) {
  write(fmt::format("Renamed object key for Windows: {} -> {}\n", key, localPath));
  if (renamedKeys_.size() < kRepeatedKeys) renamedKeys_.emplace_back(key, localPath);
  ++renamedCount_;
}

void TaskScreen::repeatKeyNotices() {
  auto more = [this](size_t count, size_t shown) {
    if (count > shown) write(fmt::format("  ... and {} more\n", count - shown));
  };
  if (renamedCount_ > 0) {
    write(fmt::format("\n{} object {} stored under another name on this system:\n",
                      renamedCount_, renamedCount_ == 1 ? "key is" : "keys are"));
    for (const auto& [key, localPath] : renamedKeys_) {
      write(fmt::format("  {} -> {}\n", key, localPath));
    }
    more(renamedCount_, renamedKeys_.size());
  }
  if (leftOutCount_ > 0) {
    write(fmt::format("\n{} object {} left out:\n", leftOutCount_,
                      leftOutCount_ == 1 ? "key was" : "keys were"));
    for (const auto& [key, why] : leftOutKeys_) write("  " + leftOutLine(key, why));
    more(leftOutCount_, leftOutKeys_.size());
  }
}

void TaskScreen::nothingListed() {
  write("No files found to download\n");
  out_.flush();
}

void TaskScreen::sizingStarted() { write("Calculating file sizes...\n"); }

void TaskScreen::fileSkipped(const storage::FileInfo& file) {
  write(fmt::format("Skipping downloaded file: {}\n", file.Key));
}

void TaskScreen::fileStale(const storage::FileInfo& file) {
  write(i18n::format(i18n::T("stale_file_fetched_again"), {file.Key}) + "\n");
}

void TaskScreen::fileDamaged(const storage::FileInfo& file) {
  write(fmt::format("Found damaged by --verify, fetching it again: {}\n", file.Key));
}

void TaskScreen::ledgerProblem(const Error& err, bool writing) {
  flush();
  write(i18n::format(i18n::T(writing ? "ledger_not_written" : "ledger_not_used"),
                     {err.message()}) +
        "\n");
  out_.flush();
}

void TaskScreen::planReady(const storage::TaskPlan& plan) {
  write(fmt::format("\nFile Statistics: Total {} files (Completed: {}, Pending: {})\n",
                    plan.listedFiles, plan.skippedFiles, plan.pendingFiles));
  write(fmt::format("Space Statistics: Total Size {} (Downloaded: {}, Pending: {})\n",
                    formatFileSize(plan.totalSize + plan.completedSize),
                    formatFileSize(plan.completedSize), formatFileSize(plan.totalSize)));
  if (plan.pendingFiles == 0) write("All files have been downloaded\n");
  out_.flush();
}

void TaskScreen::archivedPending(size_t files) {
  write(i18n::format(i18n::T("archived_files_pending"), {static_cast<int64_t>(files)}) + "\n");
  out_.flush();
}

void TaskScreen::downloadStarted(const storage::TaskPlan& plan) {
  {
    std::scoped_lock lock(mu_);
    plan_ = plan;
    inFlight_.clear();
    pending_.reset();
    owed_.reset();
    lastDraw_.reset();
    filesDone_ = 0;
    lastDone_.reset();
    drawnWhole_ = false;
  }
  clear();
  write(header(plan));
  out_.flush();
}

void TaskScreen::fileStarted(size_t position, const storage::FileInfo& file) {
  std::scoped_lock lock(mu_);
  const auto now = clock_();
  position_ = position;
  key_ = file.Key;
  inFlight_.push_back(InFlight{file.Key, position, now});
  drawIfDue(now);
}

TaskScreen::InFlight* TaskScreen::inFlight(const std::string& key) {
  for (InFlight& file : inFlight_) {
    if (file.key == key) return &file;
  }
  return nullptr;
}

void TaskScreen::progress(const storage::FileProgress& report) {
  std::scoped_lock lock(mu_);
  const auto now = clock_();
  const std::string& key = report.file != nullptr ? report.file->Key : key_;
  const InFlight* file = inFlight(key);
  // Reports come with every block of bytes; filled in place, the held
  // snapshot costs no allocation until it is drawn.
  if (!pending_) pending_.emplace();
  pending_->plan = plan_;
  pending_->position = file != nullptr ? file->position : position_;
  pending_->key = key;
  pending_->report = report;
  pending_->report.file = nullptr;  // valid for this call only
  pending_->elapsed = file != nullptr ? now - file->start : std::chrono::nanoseconds{0};
  drawIfDue(now);
}

void TaskScreen::fileDone(const storage::FileInfo& file) {
  std::scoped_lock lock(mu_);
  const auto now = clock_();
  const InFlight* done = inFlight(file.Key);
  // The newest report of a finished file shows it whole. When a screen of the
  // file was drawn part way, that one must not be the file's last word.
  if (done != nullptr && pending_ && pending_->key == file.Key && done->drawn && !done->drawnFull) {
    owed_ = std::exchange(pending_, std::nullopt);
  }
  ++filesDone_;
  if (!lastDone_) lastDone_.emplace();
  lastDone_->plan = plan_;
  lastDone_->position = done != nullptr ? done->position : position_;
  lastDone_->key = file.Key;
  lastDone_->report = storage::FileProgress{plan_.completedSize + plan_.totalSize - file.Size, 0,
                                            file.Size, file.Size, nullptr};
  lastDone_->elapsed = done != nullptr ? now - done->start : std::chrono::nanoseconds{0};
  std::erase_if(inFlight_, [&](const InFlight& f) { return f.key == file.Key; });
  drawIfDue(now);
}

void TaskScreen::drawIfDue(steady_clock::time_point now) {
  if (lastDraw_ && now - *lastDraw_ < kMinRedrawGap) return;
  if (owed_) {
    draw(*std::exchange(owed_, std::nullopt), now);
  } else if (pending_) {
    const Snapshot screen = *std::exchange(pending_, std::nullopt);
    draw(screen, now);
    if (InFlight* file = inFlight(screen.key)) {
      file->drawn = true;
      file->drawnFull = screen.report.transferred >= screen.report.total;
    }
  }
}

void TaskScreen::flush() {
  std::scoped_lock lock(mu_);
  std::optional<Snapshot> newest = pending_ ? std::move(pending_) : std::move(owed_);
  pending_.reset();
  owed_.reset();
  if (newest) draw(*newest, clock_());
}

void TaskScreen::draw(const Snapshot& s, steady_clock::time_point now) {
  lastDraw_ = now;
  drawnWhole_ = s.report.transferred + s.report.doneBefore >=
                s.plan.completedSize + s.plan.totalSize;
  const storage::TaskPlan& plan = s.plan;
  const storage::FileProgress& r = s.report;
  const int64_t taskBytes = plan.completedSize + plan.totalSize;
  const int64_t currentTotalDownloaded = r.transferred + r.doneBefore;
  // A task of empty files only has no bytes to count; it is complete rather
  // than undefined.
  const double percentage =
      taskBytes == 0
          ? 100.0
          : static_cast<double>(currentTotalDownloaded) / static_cast<double>(taskBytes) * 100.0;
  std::string screen = header(plan);
  screen += fmt::format("Progress: [{}/{}]\n", s.position + 1, plan.pendingFiles);
  screen += fmt::format("Current File: {}\n", s.key);
  if (r.failedAttempts > 0) {
    screen += fmt::format("\u26a0\ufe0f Download failed {} times, attempt {} of {}\n",
                          r.failedAttempts, r.failedAttempts + 1, storage::kFileRetry.maxAttempts);
  }
  screen += fmt::format("Speed: {}/s (Downloaded: {}/Total: {})\n",
                        formatFileSize(speedOf(r.transferred, s.elapsed)),
                        formatFileSize(r.transferred), formatFileSize(r.total));
  screen += fmt::format("Total Progress: {:.1f}% ({}/{})\n", percentage,
                        formatFileSize(currentTotalDownloaded), formatFileSize(taskBytes));
  clear();
  write(screen);
  out_.flush();
}

void TaskScreen::retryPause(const storage::FileInfo& file, int attempt, int maxAttempts,
                            std::chrono::seconds pause) {
  flush();
  write(fmt::format("\nRetrying download for {} (Attempt {} of {})...\n", file.Key, attempt,
                    maxAttempts));
  write(fmt::format("Waiting {}s before next attempt...\n", pause.count()));
  out_.flush();
}

void TaskScreen::fileGaveUp(const storage::FileInfo& file) {
  std::scoped_lock lock(mu_);
  std::erase_if(inFlight_, [&](const InFlight& f) { return f.key == file.Key; });
  // The run goes on: the next screen shows a file still in flight.
  if (pending_ && pending_->key == file.Key) pending_.reset();
  if (owed_ && owed_->key == file.Key) owed_.reset();
}

void TaskScreen::fileFailed(const storage::FileInfo& file, int attempts, const Error& err) {
  flush();
  {
    std::scoped_lock lock(mu_);
    std::erase_if(inFlight_, [&](const InFlight& f) { return f.key == file.Key; });
  }
  write(fmt::format("\n\u274c Failed to download {} after {} attempts: {}\n", file.Key, attempts,
                    err.message()));
  // The user cannot mend this one by trying again: say what must happen.
  if (err.kind() == ErrorKind::Archived) {
    write(i18n::format(i18n::T("archived_file_failed"), {file.Key}) + "\n");
  }
}

// The end of input counts as "no", so a closed input never makes the question
// repeat forever.
bool TaskScreen::askRestart() {
  for (;;) {
    write("\nDownload failed. Do you want to restart the entire download task? (y/n): ");
    out_.flush();
    if (reader_ == nullptr || reader_->exhausted()) return false;
    Line line = reader_->readLine();
    std::string answer = toLowerAscii(trimSpace(line.text));
    // A last answer without its line feed still counts.
    if (answer == "y") return true;
    if (answer == "n" || !line.ok) return false;
    write("Invalid input. Please enter 'y' or 'n'\n");
  }
}

void TaskScreen::summary(const storage::DownloadStats& stats) {
  flush();
  {
    // Reports of files in flight together each count the others' bytes as
    // far as they had come, so the newest one may fall short of the whole
    // task: a run that ended with every file done ends on its full size.
    std::scoped_lock lock(mu_);
    if (stats.failed.empty() && plan_.pendingFiles > 0 && filesDone_ >= plan_.pendingFiles &&
        lastDone_ && !drawnWhole_) {
      draw(*lastDone_, clock_());
    }
  }
  write(fmt::format("\n\U0001F4CA Download completed: {} successful, {} failed\n",
                    stats.successful.size(), stats.failed.size()));
  repeatKeyNotices();
  out_.flush();
}

void TaskScreen::restarting() {
  // The rerun lists again and reports its own keys.
  renamedKeys_.clear();
  renamedCount_ = 0;
  leftOutKeys_.clear();
  leftOutCount_ = 0;
  write("\nRestarting download task...\n");
  out_.flush();
}

void TaskScreen::interrupted() {
  write("\nDownload interrupted, cleaning up...\n");
  out_.flush();
}

}  // namespace varnok::console
