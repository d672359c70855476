// The attempts of the download task at one file, and the pauses between them.
#pragma once

#include <chrono>
#include <functional>

#include "base/cancel.h"
#include "base/error.h"
#include "base/retry.h"
#include "oss/file_downloader.h"

namespace varnok::storage {

struct AttemptsEnd {
  // The last attempt's result; the cancellation error, unchanged, when `ctx`
  // was cancelled during an attempt or a pause, or once one failed.
  Result<oss::DownloadResult> result;
  int attempts = 0;  // made, the failed last one included
};

// Tries one file up to policy.maxAttempts times while its attempts fail with
// a transient error (isRetryableError), pausing policy.pauseBefore(n), in
// whole seconds, before attempt n. An interrupt ends the file at once: no
// further attempt, pause or announcement.
// `attempt(failedAttempts)` makes one attempt, told how many failed before
// it; `announce(n, pause)` runs before the pause ahead of attempt n; `sleep`
// makes the pause and must end it when `ctx` is cancelled.
AttemptsEnd attemptFile(const CancelContext& ctx, const RetryPolicy& policy, const Sleeper& sleep,
                        const std::function<void(int attempt, std::chrono::seconds pause)>& announce,
                        const std::function<Result<oss::DownloadResult>(int failedAttempts)>& attempt);

}  // namespace varnok::storage
