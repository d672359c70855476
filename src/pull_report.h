// What a pull did, file by file across its passes, and the JSON report a
// scheduler reads at its end.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "storage/download_observer.h"

namespace varnok {

// Files and their bytes.
struct FileCount {
  int64_t files = 0;
  int64_t bytes = 0;
};

struct PullFailure {
  std::string key;
  std::string error;  // the error's text, or why the file is not in place
  // The error's kind; Cancelled for a file left in flight by the end of the
  // run, none for one that the last pass never started.
  std::optional<ErrorKind> kind;

  bool localFault() const { return kind == ErrorKind::LocalIO; }
  bool archived() const { return kind == ErrorKind::Archived; }
};

// The report's name of a failure's kind: "transient", "permanent",
// "not_found", "changed", "corrupt", "local", "archived", "interrupted", or
// "not_started".
std::string failureKindName(std::optional<ErrorKind> kind);

// Where each listed file stands once the task has ended. A file counts once,
// by its last outcome: fetched in a later pass after failing in an earlier
// one, it is fetched. A file to fetch that the last pass never ended (not
// started after repeated failures stopped it, or left by an interrupt)
// counts as failed, with its earlier failure if it had one, else with why it
// did not start: fetched, skipped, left out and failed add up to every
// listed key.
struct PullTotals {
  FileCount fetched;   // put in place by this run
  FileCount skipped;   // already in place with the object's size
  FileCount stale;     // found stale (the object was replaced) and fetched again
  FileCount repaired;  // found damaged by --verify and fetched again
  std::vector<std::string> leftOut;  // keys never stored (unsafe or shared local paths)
  FileCount failed;                   // not in place: failed or never started
  std::vector<PullFailure> failures;  // in key order
  size_t archived = 0;                // of the failures, those of kind Archived
  int passes = 0;                     // passes of the task that ran
};

// Watches a download task for the pull: forwards every event to `display`
// (the progress screen or the log lines) and records each file's outcome.
// Answers the restart question itself, never through `display`: yes for up
// to kFurtherPasses further passes over the failed files, then no.
// Thread safety: the task's events come one at a time; totals() once the
// task has returned.
class PullRecord final : public storage::DownloadObserver {
 public:
  static constexpr int kFurtherPasses = 2;

  // `display` must outlive the record.
  explicit PullRecord(storage::DownloadObserver& display);

  void keyLeftOut(const std::string& key, storage::LeftOut why) override;
  void keyRenamed(const std::string& key, const std::string& localPath) override;
  void nothingListed() override;
  void sizingStarted() override;
  void fileSkipped(const storage::FileInfo& file) override;
  void fileStale(const storage::FileInfo& file) override;
  void fileDamaged(const storage::FileInfo& file) override;
  void filePending(const storage::FileInfo& file) override;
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

  PullTotals totals() const;
  // True once askRestart() has answered no: the task then ends with an error
  // that only says so, and the failures are the outcome.
  bool gaveUp() const { return gaveUp_; }

 private:
  enum class State { Pending, Skipped, Fetched, Failed };
  struct File {
    int64_t size = 0;
    State state = State::Pending;
    bool stale = false;
    bool damaged = false;  // --verify found it damaged, so it is fetched again
    // The last failure, kept while a later pass has the file pending again.
    std::optional<Error> error;
    bool started = false;  // in the current pass
    bool gaveUp = false;   // in the current pass: its attempts ran out
  };
  File& file(const storage::FileInfo& info);
  // Why a file that the last pass did not put in place is not there.
  PullFailure failure(const std::string& key, const File& f) const;

  storage::DownloadObserver& display_;
  std::map<std::string, File> files_;
  std::set<std::string> leftOut_;
  int restartsAnswered_ = 0;
  int passes_ = 0;
  bool gaveUp_ = false;
  // The current pass asked its restart question, or was interrupted.
  bool passAsked_ = false;
  bool interrupted_ = false;
  // The kind of the current pass's last failure that the files after it
  // would meet too (Transient or LocalIO, after the file's attempts ran
  // out): what stops a run before its other files start.
  std::optional<ErrorKind> sharedCause_;
};

// The report of one pull (README, "The report of a pull").
struct PullReport {
  std::string version;   // the program's
  std::string started;   // local RFC 3339 time
  std::string ended;
  std::string location;  // oss://bucket/path
  std::optional<std::string> entry;
  std::string folder;    // absolute; empty when the run ended before it was settled
  PullTotals totals;
  int exitStatus = 0;
  std::optional<std::string> error;  // why the run ended early, when it did
};

// The report as a JSON document, two spaces per level. Texts that are not
// UTF-8 (object keys can be any bytes) have each bad byte replaced by U+FFFD.
std::string encodePullReport(const PullReport& report);

}  // namespace varnok
