// What the download task tells its user about, as events. The task prints
// nothing itself; the console layer turns these events into text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "storage/progress.h"

namespace varnok::storage {

// The counts of one run after sizing. The same values head the statistics,
// the start header and every progress screen.
struct TaskPlan {
  size_t listedFiles = 0;     // every listed file
  int skippedFiles = 0;       // present locally with the remote size
  size_t pendingFiles = 0;    // to download
  int64_t completedSize = 0;  // bytes of the skipped files
  int64_t totalSize = 0;      // bytes of the pending files
};

// Why a listed key is not downloaded.
enum class LeftOut {
  UnsafePath,     // its local path would lead outside the download folder
  SameLocalPath,  // an earlier key of the listing already has its local path
  // Its local path (or a folder on the way) is the short name of another
  // entry already in the download folder: storing it would replace that one.
  ShortNameOfAnother,
};

// One report of the file downloader for a file in flight.
struct FileProgress {
  // Task bytes done apart from this file's: skipped and completed files, and
  // the bytes so far of the other files in flight.
  int64_t doneBefore = 0;
  int failedAttempts = 0;  // attempts at this file that failed with a transient error
  // Bytes of this file written so far in this attempt, restored ones included.
  int64_t transferred = 0;
  int64_t total = 0;  // the object's size
  // The reporting file, valid for the call; null: the file started last.
  const FileInfo* file = nullptr;
};

// Receives the events of one downloadFiles call, in the order in which they
// happen. Up to three files may be in flight at once, so the events of
// different files interleave, and they come from the task's thread and its
// file workers; the task serializes them: never two events at once.
class DownloadObserver {
 public:
  virtual ~DownloadObserver() = default;

  // Sizing.
  virtual void keyLeftOut(const std::string& key, LeftOut why) = 0;
  // `key` is stored under a name the local system can hold (`localPath`)
  // rather than under its own. Does nothing unless overridden.
  virtual void keyRenamed(const std::string& /*key*/, const std::string& /*localPath*/) {}
  virtual void nothingListed() = 0;
  virtual void sizingStarted() = 0;
  virtual void fileSkipped(const FileInfo& file) = 0;
  // `file` has the remote size, but the folder's ledger shows it a copy of an
  // older version of the object: it is downloaded again. Does nothing unless
  // overridden.
  virtual void fileStale(const FileInfo& /*file*/) {}
  // The folder's ledger cannot be used (`writing` false: the task goes
  // without it) or a write to it failed (`writing` true: nothing more is
  // recorded). Does nothing unless overridden.
  virtual void ledgerProblem(const Error& /*err*/, bool /*writing*/) {}
  // The statistics; with no pending file also the end of the run.
  virtual void planReady(const TaskPlan& plan) = 0;

  // Download phase.
  virtual void downloadStarted(const TaskPlan& plan) = 0;
  // `position` counts from 0 in the pending files, in the order in which they
  // start; `file` is in flight until its fileDone() or fileFailed().
  virtual void fileStarted(size_t position, const FileInfo& file) = 0;
  virtual void progress(const FileProgress& report) = 0;
  // `file` is complete and in place.
  virtual void fileDone(const FileInfo& file) = 0;
  // Before attempt `attempt` of `maxAttempts`, ahead of a pause of `pause`.
  virtual void retryPause(const FileInfo& file, int attempt, int maxAttempts,
                          std::chrono::seconds pause) = 0;
  // `file` failed for good. The task reports failures once no other file is in
  // flight, right before askRestart(), except for a file that no attempt could
  // ever store, which fails at once and lets the task go on.
  virtual void fileFailed(const FileInfo& file, int attempts, const Error& err) = 0;
  // Whether to run the whole task again after a file failed for good.
  virtual bool askRestart() = 0;
  virtual void summary(const DownloadStats& stats) = 0;
  virtual void restarting() = 0;
  virtual void interrupted() = 0;
};

}  // namespace varnok::storage
