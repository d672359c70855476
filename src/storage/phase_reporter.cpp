/*
 * Passes events from concurrent file workers to one observer under a single lock, keeping the byte
 * sums that go with them. The in-flight sum equals the total of the per-file figures, so each
 * method that changes a figure changes the sum in the same locked step. A finished file moves from
 * the in-flight sum to the finished one.
 */
#include "storage/phase_reporter.h"

#include <utility>

namespace varnok::storage {

PhaseReporter::PhaseReporter(DownloadObserver& observer, size_t pendingFiles,
                             int64_t finishedBytes)
    : observer_(observer), finishedBytes_(finishedBytes), fileBytes_(pendingFiles, 0) {}

void PhaseReporter::fileStarted(const FileInfo& file) {
  std::scoped_lock lock(mu_);
  observer_.fileStarted(started_++, file);
}

void PhaseReporter::progress(size_t index, const FileInfo& file, int failedAttempts,
                             int64_t transferred, int64_t total) {
  std::scoped_lock lock(mu_);
  // The transferred count is cumulative within an attempt, so only the change is added: reports of
  // 100 and then 250 add 100 and 150.
  inFlightBytes_ += transferred - fileBytes_[index];
  fileBytes_[index] = transferred;
  observer_.progress(FileProgress{finishedBytes_ + inFlightBytes_ - transferred, failedAttempts,
                                  transferred, total, &file});
}

void PhaseReporter::retryPause(const FileInfo& file, int attempt, int maxAttempts,
                               std::chrono::seconds pause) {
  std::scoped_lock lock(mu_);
  observer_.retryPause(file, attempt, maxAttempts, pause);
}

void PhaseReporter::attemptsEnded(size_t index) {
  std::scoped_lock lock(mu_);
  inFlightBytes_ -= std::exchange(fileBytes_[index], 0);
}

void PhaseReporter::fileDone(size_t index, const FileInfo& file,
                             const std::optional<Error>& unrecorded) {
  std::scoped_lock lock(mu_);
  if (unrecorded) observer_.ledgerProblem(*unrecorded, true);
  // The attempt's bytes leave before the full size is added, otherwise the file would count twice.
  inFlightBytes_ -= std::exchange(fileBytes_[index], 0);
  finishedBytes_ += file.Size;
  observer_.fileDone(file);
}

void PhaseReporter::fileGaveUp(const FileInfo& file) {
  std::scoped_lock lock(mu_);
  observer_.fileGaveUp(file);
}

void PhaseReporter::fileFailed(const FileInfo& file, int attempts, const Error& err) {
  std::scoped_lock lock(mu_);
  observer_.fileFailed(file, attempts, err);
}

}  // namespace varnok::storage
