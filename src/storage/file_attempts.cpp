#include "storage/file_attempts.h"

#include "storage/file_retry.h"

namespace varnok::storage {

AttemptsEnd attemptFile(const CancelContext& ctx, const RetryPolicy& policy, const Sleeper& sleep,
                        const std::function<void(int attempt, std::chrono::seconds pause)>& announce,
                        const std::function<Result<oss::DownloadResult>(int failedAttempts)>& attempt) {
  for (int n = 1;; ++n) {
    if (n > 1) {
      const auto pause = std::chrono::duration_cast<std::chrono::seconds>(policy.pauseBefore(n));
      announce(n, pause);
      // The pause waits on the context, so an interrupt during it ends the
      // file at once and the way an interrupt during a download does.
      (void)sleep(ctx, pause);
      if (ctx.cancelled()) return {fail(ctx.error()), n - 1};
    }
    Result<oss::DownloadResult> result = attempt(n - 1);
    if (result) return {std::move(result), n};
    if (ctx.cancelled()) return {fail(ctx.error()), n};
    if (n >= policy.maxAttempts || !isRetryableError(&result.error())) return {std::move(result), n};
  }
}

}  // namespace varnok::storage
