// The events of a download phase, from its file workers to the task's
// observer one at a time, with the byte counts the progress screens show.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"
#include "storage/download_observer.h"
#include "storage/download_stats.h"
#include "storage/file_info.h"

namespace varnok::storage {

// Files are named by their index among the phase's `pendingFiles`.
// Thread safety: every method may be called from any thread; the observer
// gets one event at a time. Lock order: a file downloader's own lock (around
// progress()), then this reporter's, then DownloadStats::mutex.
class PhaseReporter {
 public:
  // `observer` must outlive the reporter; `finishedBytes` are the bytes of the
  // files skipped before the phase.
  PhaseReporter(DownloadObserver& observer, size_t pendingFiles, int64_t finishedBytes);
  PhaseReporter(const PhaseReporter&) = delete;
  PhaseReporter& operator=(const PhaseReporter&) = delete;

  // The file's turn begins, once before its first attempt; positions count
  // the files as they start.
  void fileStarted(const FileInfo& file);
  // The current attempt at file `index` has written `transferred` of `total`
  // bytes; `failedAttempts` attempts at it failed before.
  void progress(size_t index, const FileInfo& file, int failedAttempts, int64_t transferred,
                int64_t total);
  void retryPause(const FileInfo& file, int attempt, int maxAttempts, std::chrono::seconds pause);
  // The last attempt at file `index` failed or was interrupted: its bytes
  // leave the count, so a later attempt counts only its own.
  void attemptsEnded(size_t index);
  // File `index` is in place; `unrecorded`: the ledger write that failed.
  void fileDone(size_t index, const FileInfo& file, const std::optional<Error>& unrecorded);
  // The last attempt at a file failed for good; its failure is told later.
  void fileGaveUp(const FileInfo& file);
  // A file that no attempt could store.
  void fileFailed(const FileInfo& file, int attempts, const Error& err);

 private:
  DownloadObserver& observer_;
  std::mutex mu_;
  size_t started_ = 0;         // guarded by mu_
  int64_t finishedBytes_ = 0;  // skipped and completed files; guarded by mu_
  int64_t inFlightBytes_ = 0;  // the files in flight so far; guarded by mu_
  std::vector<int64_t> fileBytes_;  // each file's current attempt; guarded by mu_
};

}  // namespace varnok::storage
