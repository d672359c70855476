// The cancellation context handed to every long operation.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "base/error.h"

namespace varnok {

// The one cancellation error of the process; its text is "context canceled".
// The only error of kind ErrorKind::Cancelled: no other error can be made
// with that kind, and a wrap of it has another kind.
const Error& cancelledError();
// True when `err` is the cancellation error (a copy of it). Reads the kind,
// which only that error has, so it tells the error by identity, never by
// text: a wrapped cancellation error or another error with the same text
// gives false.
bool isCancelled(const Error& err);

// A cancellation flag that many threads may test and wait on. Created once by
// the entry and passed by reference; never stored in a global.
// Thread safety: every method may be called from any thread.
class CancelContext {
 public:
  CancelContext() = default;
  CancelContext(const CancelContext&) = delete;
  CancelContext& operator=(const CancelContext&) = delete;

  // A context that is never cancelled, for calls that must run to their end.
  static const CancelContext& never();

  // Marks the context cancelled and wakes every waiter. Idempotent.
  void cancel();
  bool cancelled() const { return source_.stop_requested(); }
  // The cancellation error (same value whatever the context).
  const Error& error() const { return cancelledError(); }
  // For std::stop_callback and condition_variable_any waits.
  std::stop_token token() const { return source_.get_token(); }

  // Waits up to `timeout`; returns true when the context is (or becomes) cancelled.
  bool waitFor(std::chrono::milliseconds timeout) const;

 private:
  std::stop_source source_;
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
};

}  // namespace varnok
