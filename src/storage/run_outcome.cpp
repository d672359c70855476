#include "storage/run_outcome.h"

#include <utility>

namespace varnok::storage {

void RunOutcome::interrupted() {
  std::scoped_lock lock(mu_);
  interrupted_ = true;
}

void RunOutcome::failed(size_t index, int attempts, Error err) {
  std::scoped_lock lock(mu_);
  failures_.push_back(Failure{index, attempts, std::move(err)});
}

void RunOutcome::setupFailed(Error err) {
  std::scoped_lock lock(mu_);
  if (!setupError_) setupError_ = std::move(err);
}

Result<RunEnd> RunOutcome::conclude(const CancelContext& ctx, const std::vector<FileInfo>& files,
                                    const DownloadStats& stats, DownloadObserver& observer) const {
  std::scoped_lock lock(mu_);
  if (setupError_) return fail(*setupError_);
  // Every interrupt ends the run the same way, between files, during a file
  // or during a pause: the temporary files and their records stay for a
  // later task.
  if (interrupted_) {
    observer.summary(stats);
    observer.interrupted();
    return fail(ctx.error());
  }
  if (failures_.empty()) {
    observer.summary(stats);
    return RunEnd::Finished;
  }
  for (const Failure& failure : failures_) {
    observer.fileFailed(files[failure.index], failure.attempts, failure.err);
  }
  const bool again = observer.askRestart();
  observer.summary(stats);
  if (!again) return fail("download task terminated by user");
  observer.restarting();
  return RunEnd::Restart;
}

}  // namespace varnok::storage
