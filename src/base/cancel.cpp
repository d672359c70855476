/*
 * Implements one shared cancellation error and a flag whose waiters wake on cancel or timeout.
 */
#include "base/cancel.h"

#include <cassert>

namespace varnok {

const Error& cancelledError() {
  static const Error kCancelled("context canceled", Error::CancellationTag{});
  return kCancelled;
}

bool isCancelled(const Error& err) {
  const bool cancelled = err.kind() == ErrorKind::Cancelled;
  assert(cancelled == err.sameAs(cancelledError()));
  return cancelled;
}

const CancelContext& CancelContext::never() {
  static const CancelContext kNever;
  return kNever;
}

void CancelContext::cancel() {
  std::scoped_lock lock(mu_);
  source_.request_stop();
  cv_.notify_all();
}

bool CancelContext::waitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  auto token = source_.get_token();
  // The predicate never holds, so the wait ends only on timeout or stop; the token, not the wait's
  // result, tells which.
  return cv_.wait_for(lock, token, timeout, [] { return false; }) || token.stop_requested();
}

}  // namespace varnok
