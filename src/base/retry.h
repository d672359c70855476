// How often one level tries an operation and how long it pauses in between.
#pragma once

#include <chrono>
#include <functional>

#include "base/cancel.h"

namespace varnok {

// Attempts and pauses of one retry loop. Each level that retries (a request,
// a part, a file) owns one policy and one loop; no level repeats what the
// level below it already retried.
struct RetryPolicy {
  int maxAttempts = 1;  // the first attempt included
  // The pause before the second attempt; doubled for each further one.
  std::chrono::milliseconds firstPause{0};
  // Each pause is picked at random between half and all of its full length,
  // so that parallel workers that failed together do not come back together.
  bool jitter = false;

  // The full pause before attempt `attempt` (2 or more): firstPause * 2^(attempt - 2).
  std::chrono::milliseconds pauseBefore(int attempt) const;
  // pauseBefore(attempt), shortened at random when `jitter` is set.
  std::chrono::milliseconds jitteredPauseBefore(int attempt) const;
};

// The patience of a level whose failure ends a step of the user's: 5 attempts,
// pauses of 1, 2, 4 and 8 s (15 s in all), long enough to outlast a short
// outage or a throttling service. A listing page (oss::Client::kListRetry) and
// a whole file (storage::kFileRetry) both have it.
inline constexpr RetryPolicy kPatientRetry{5, std::chrono::milliseconds(1000), false};

// Waits for `pause` unless `ctx` is cancelled first; returns true when it was
// cancelled. Tests inject one that records the pause and returns at once.
using Sleeper = std::function<bool(const CancelContext& ctx, std::chrono::milliseconds pause)>;

// The real pause: waits on the context, so a cancellation ends it at once.
bool sleepOn(const CancelContext& ctx, std::chrono::milliseconds pause);

}  // namespace varnok
