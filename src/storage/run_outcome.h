// How one run of a download task ends: gathered from its file workers, then
// told to the observer as the run's last events.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "storage/download_observer.h"
#include "storage/download_stats.h"
#include "storage/download_task.h"
#include "storage/file_info.h"

namespace varnok::storage {

// Thread safety: the recording methods may be called from any thread;
// conclude() runs once the workers are gone.
class RunOutcome {
 public:
  // A file ended by the interrupt, or one left unstarted because of it.
  void interrupted();
  // Pending file `index` failed for good after `attempts` attempts.
  void failed(size_t index, int attempts, Error err);
  // The run cannot go on (a folder that cannot be made); the first one counts.
  void setupFailed(Error err);

  // The run's last events and its end, `files` being the phase's pending
  // files: a setup error ends it with that error and no event; an interrupt
  // with the summary, the interrupt notice and the cancellation error; failed
  // files with their failure lines in the order they failed, then the restart
  // question (the summary follows either answer, and "restarting" a yes);
  // otherwise with the summary.
  [[nodiscard]] Result<RunEnd> conclude(const CancelContext& ctx, const std::vector<FileInfo>& files,
                                        const DownloadStats& stats, DownloadObserver& observer) const;

 private:
  struct Failure {
    size_t index;
    int attempts;
    Error err;
  };
  mutable std::mutex mu_;
  bool interrupted_ = false;          // guarded by mu_
  std::optional<Error> setupError_;   // guarded by mu_
  std::vector<Failure> failures_;     // in the order the files failed; guarded by mu_
};

}  // namespace varnok::storage
