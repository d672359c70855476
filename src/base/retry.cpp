/*
 * Computes doubling pauses between attempts, with optional jitter, and sleeps on the cancellation
 * context.
 */
#include "base/retry.h"

#include <random>

namespace varnok {

std::chrono::milliseconds RetryPolicy::pauseBefore(int attempt) const {
  if (attempt < 2) return std::chrono::milliseconds(0);
  return firstPause * (int64_t{1} << (attempt - 2));
}

std::chrono::milliseconds RetryPolicy::jitteredPauseBefore(int attempt) const {
  auto full = pauseBefore(attempt);
  // Below 2 ms the full pause is returned as it is. A pause of 1000 ms yields 500 to 1000, both
  // ends included.
  if (!jitter || full.count() < 2) return full;
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::uniform_int_distribution<long long> dist(full.count() / 2, full.count());
  return std::chrono::milliseconds(dist(rng));
}

bool sleepOn(const CancelContext& ctx, std::chrono::milliseconds pause) {
  return ctx.waitFor(pause);
}

}  // namespace varnok
