// What the download task tells its user about, as events. The task prints
// nothing itself; the console layer turns these events into text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "storage/download_stats.h"
#include "storage/file_info.h"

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
// happen. Several files may be in flight at once, so the events of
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
  // `file` is to be downloaded in this run (after its fileStale(), if any),
  // whether or not it comes to start. Does nothing unless overridden.
  virtual void filePending(const FileInfo& /*file*/) {}
  // `file` has the remote size, but the folder's ledger shows it a copy of an
  // older version of the object: it is downloaded again. Does nothing unless
  // overridden.
  virtual void fileStale(const FileInfo& /*file*/) {}
  // The check of the folder (--verify) found `file` missing, of another size
  // or of another CRC-64: it is downloaded again. Does nothing unless
  // overridden.
  virtual void fileDamaged(const FileInfo& /*file*/) {}
  // The folder's ledger cannot be used (`writing` false: the task goes
  // without it) or a write to it failed (`writing` true: nothing more is
  // recorded). Does nothing unless overridden.
  virtual void ledgerProblem(const Error& /*err*/, bool /*writing*/) {}
  // The statistics; with no pending file also the end of the run.
  virtual void planReady(const TaskPlan& plan) = 0;
  // Right after planReady(): `files` of the pending files are listed in a
  // storage class that must be restored before they can be read (Archive,
  // ColdArchive, DeepColdArchive). They are requested all the same, once
  // each, since a restored object keeps its class. Only with at least one
  // such file; does nothing unless overridden.
  virtual void archivedPending(size_t /*files*/) {}

  // Download phase.
  virtual void downloadStarted(const TaskPlan& plan) = 0;
  // `position` counts from 0 in the pending files, in the order in which they
  // start; `file` is in flight until its fileDone(), fileGaveUp() or
  // fileFailed().
  virtual void fileStarted(size_t position, const FileInfo& file) = 0;
  virtual void progress(const FileProgress& report) = 0;
  // `file` is complete and in place.
  virtual void fileDone(const FileInfo& file) = 0;
  // Before attempt `attempt` of `maxAttempts`, ahead of a pause of `pause`.
  virtual void retryPause(const FileInfo& file, int attempt, int maxAttempts,
                          std::chrono::seconds pause) = 0;
  // The last attempt at `file` failed for good: it is no longer in flight, and
  // the run goes on with the files after it. Its fileFailed() comes at the end
  // of the run. Does nothing unless overridden.
  virtual void fileGaveUp(const FileInfo& /*file*/) {}
  // `file` failed for good. A run reports its failures once it has fetched all
  // it can (every other pending file done or failed, none in flight; or, after
  // a few files in a row failed for a cause the rest would meet too, such as a
  // network that is down or a full disk, once the files in flight ended), in
  // the order they failed, right before askRestart(); an interrupted run
  // reports none. A file that no attempt could ever store is the exception: it fails
  // at once, without fileGaveUp(), and leaves the question unasked.
  virtual void fileFailed(const FileInfo& file, int attempts, const Error& err) = 0;
  // Asked once per run, after its failures: whether to run the whole task
  // again.
  virtual bool askRestart() = 0;
  virtual void summary(const DownloadStats& stats) = 0;
  virtual void restarting() = 0;
  virtual void interrupted() = 0;
};

}  // namespace varnok::storage
