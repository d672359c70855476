// The console face of the download task: its lines, the full-screen progress
// display at a steady pace, and the restart question.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/download_observer.h"

namespace varnok::console {

class LineReader;

// Prints every event of a download task. All of the task's bytes go through
// write() and clear(), the one place that knows the console.
//
// Progress screens are paced: a report redraws the screen when at least
// kMinRedrawGap has passed since the last redraw; reports in between are
// folded into the next redraw, which shows the newest of them. A file whose
// screen was drawn part way always gets a screen of its full size (at the next
// due redraw, or before the next line of text). A file whose reports all fall
// between redraws may go unseen, which is what keeps a folder of many small
// files from spending its time clearing the screen.
//
// With several files in flight, the position line and the current-file line
// both belong to the file whose report is shown. When every file of the run
// is done, the last screen before the summary shows the whole task.
//
// Thread safety: the task calls the events from several threads, never two
// at once; the pacing state is guarded by mu_ all the same.
class TaskScreen final : public storage::DownloadObserver {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::milliseconds kMinRedrawGap{100};

  // `reader` answers the restart question; null, or the end of its input,
  // answers "n". `reader` and `out` must outlive the screen. `clock` tells the
  // time of each report (for the speed and the pace).
  explicit TaskScreen(LineReader* reader, std::ostream& out, Clock clock);
  // Standard output and the steady clock.
  explicit TaskScreen(LineReader* reader);

  void keyLeftOut(const std::string& key, storage::LeftOut why) override;
  void keyRenamed(const std::string& key, const std::string& localPath) override;
  void nothingListed() override;
  void sizingStarted() override;
  void fileSkipped(const storage::FileInfo& file) override;
  void fileStale(const storage::FileInfo& file) override;
  void fileDamaged(const storage::FileInfo& file) override;
  void ledgerProblem(const Error& err, bool writing) override;
  void planReady(const storage::TaskPlan& plan) override;
  void archivedPending(size_t files) override;
  void downloadStarted(const storage::TaskPlan& plan) override;
  void fileStarted(size_t position, const storage::FileInfo& file) override;
  void progress(const storage::FileProgress& report) override;
  void fileDone(const storage::FileInfo& file) override;
  void retryPause(const storage::FileInfo& file, int attempt, int maxAttempts,
                  std::chrono::seconds pause) override;
  void fileGaveUp(const storage::FileInfo& file) override;
  void fileFailed(const storage::FileInfo& file, int attempts, const Error& err) override;
  bool askRestart() override;
  void summary(const storage::DownloadStats& stats) override;
  void restarting() override;
  void interrupted() override;

 private:
  // Everything one progress screen shows, taken when the report came.
  struct Snapshot {
    // Declared, so that optional<Snapshot> sees a default constructor while
    // the enclosing class is still incomplete (clang).
    Snapshot() {}
    storage::TaskPlan plan;
    size_t position = 0;
    std::string key;
    storage::FileProgress report;
    std::chrono::nanoseconds elapsed{0};  // since the file's turn began
  };

  // A file in flight: when its turn began, and what of it was drawn.
  struct InFlight {
    std::string key;
    size_t position = 0;  // among the pending files, from 0
    std::chrono::steady_clock::time_point start;
    bool drawn = false;      // a screen of the file was drawn
    bool drawnFull = false;  // ... and the last one showed its full size
  };

  InFlight* inFlight(const std::string& key);  // requires mu_; null when not in flight
  void drawIfDue(std::chrono::steady_clock::time_point now);  // requires mu_
  // Draws the newest screen not yet drawn, whatever the pace; runs before any
  // line of text so that the text follows the latest screen.
  void flush();
  void draw(const Snapshot& screen, std::chrono::steady_clock::time_point now);  // requires mu_
  void write(std::string_view text);
  void clear();
  // After the summary: the keys of the run whose local name differs from the
  // key or that were left out. Their own lines came before the download phase,
  // which the first progress screen wipes from the console, scroll-back
  // included.
  void repeatKeyNotices();

  LineReader* reader_;
  std::ostream& out_;
  Clock clock_;

  std::mutex mu_;
  storage::TaskPlan plan_;                                  // guarded by mu_
  size_t position_ = 0;                                     // guarded by mu_
  std::string key_;  // the file started last; guarded by mu_
  std::vector<InFlight> inFlight_;  // in start order, as many as the task keeps in flight; guarded by mu_
  std::optional<std::chrono::steady_clock::time_point> lastDraw_;  // guarded by mu_
  std::optional<Snapshot> pending_;  // newest report not drawn yet; guarded by mu_
  std::optional<Snapshot> owed_;     // full-size screen of a file drawn part way; guarded by mu_
  size_t filesDone_ = 0;             // fileDone() calls of this run; guarded by mu_
  std::optional<Snapshot> lastDone_;  // the file done last, shown whole; guarded by mu_
  bool drawnWhole_ = false;           // the last screen drawn showed the whole task; guarded by mu_

  // The keys of this run stored under another name (key, local path) and the
  // keys left out, each the first kRepeatedKeys, with their full counts.
  // Events before the download phase come from the task's thread alone.
  static constexpr size_t kRepeatedKeys = 20;
  std::vector<std::pair<std::string, std::string>> renamedKeys_;
  size_t renamedCount_ = 0;
  std::vector<std::pair<std::string, storage::LeftOut>> leftOutKeys_;
  size_t leftOutCount_ = 0;
};

}  // namespace varnok::console
