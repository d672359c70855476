// Which pending file of a download phase starts next: one object fetched in
// parts alone, or several fetched in one request each side by side, as many
// as the link needs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "base/cancel.h"

namespace varnok::oss {
class FlightGauge;
}

namespace varnok::storage {

// Hands the pending files to the workers in order, one at a time. A file
// marked `alone` (an object fetched in parts, which keeps its own part
// requests busy) starts once nothing else is in flight, and nothing starts
// beside it; the others run up to `parallel` at once, or as many as `flight`
// allows: the scheduler times each of them (from its start to finished()) and
// tells the gauge, which decides the next limit.
// Thread safety: every method may be called from any thread.
class FileScheduler {
 public:
  FileScheduler(std::vector<bool> alone, int parallel);
  // `flight` must outlive the scheduler.
  FileScheduler(std::vector<bool> alone, oss::FlightGauge& flight);
  FileScheduler(const FileScheduler&) = delete;
  FileScheduler& operator=(const FileScheduler&) = delete;

  // What a worker may do now.
  struct Turn {
    enum Kind {
      Start,  // start the file at `index`: it counts as in flight
      Wait,   // the next file must wait for one in flight to end
      Over,   // every file started, or stop() was called
    };
    Kind kind = Over;
    size_t index = 0;
  };
  // Takes the next file's turn if it has come, without waiting.
  Turn tryNext();

  // Waits until the next file's turn comes and returns its index (it counts
  // as in flight), or returns nullopt when no further file starts: every
  // file started, stop() was called, or `ctx` is (or becomes) cancelled while
  // files are left; then interrupted() is true. The wait wakes on the
  // cancellation itself.
  std::optional<size_t> next(const CancelContext& ctx);

  // The file at `index`, which next() or tryNext() handed out, ended. Its
  // worker asks for the next file itself: the place a small file left wakes
  // no other worker (the end of a big one, and a raised limit, wake all).
  void finished(size_t index);
  // No further file starts; the files in flight go on.
  void stop();
  // A file was left unstarted because `ctx` was cancelled.
  bool interrupted() const;

 private:
  // REQUIRES for the three: mu_ held; for startsNow and take also !over().
  bool over() const;
  bool startsNow() const;
  size_t take();  // the next file's index, now in flight
  int parallel() const;

  using Clock = std::chrono::steady_clock;

  const std::vector<bool> alone_;
  const int parallel_;
  oss::FlightGauge* const flight_;  // null: parallel_ at most
  std::vector<Clock::time_point> started_;  // per file; guarded by mu_
  mutable std::mutex mu_;
  std::condition_variable_any changed_;  // a file ended, or stop()
  size_t next_ = 0;             // the next file to start; guarded by mu_
  int inFlight_ = 0;            // guarded by mu_
  bool aloneRunning_ = false;   // a file marked alone is in flight; guarded by mu_
  bool stopped_ = false;        // guarded by mu_
  bool interrupted_ = false;    // guarded by mu_
};

}  // namespace varnok::storage
