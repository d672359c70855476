// The parts of a multipart download that are still to fetch, taken by its
// workers one at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

namespace varnok::oss {

// Parts leave in the order they joined. While restored parts are checked,
// parts that fail their check may still join, so a worker that finds the
// queue empty waits until one does or the checks end. A part taken is in
// flight until its taker calls done(); no more are in flight at once than the
// limit allows, so a worker may also wait for a place.
// Thread safety: every method may be called from any thread.
class PartQueue {
 public:
  // `parts`: to fetch, in this order. `moreToCome`: parts may join (add) until
  // closeIntake(). `limit`: the most parts in flight, asked at every take
  // (empty: no limit); it must be quick and must not call into the queue.
  PartQueue(std::deque<int64_t> parts, bool moreToCome, std::function<int()> limit = {});
  PartQueue(const PartQueue&) = delete;
  PartQueue& operator=(const PartQueue&) = delete;

  // The next part, now in flight. Waits while none is queued and more may
  // come, or while the limit's parts are in flight; nullopt when none is left
  // and none can join, after stop(), or once `token` is stopped (which ends
  // the wait at once).
  std::optional<int64_t> take(std::stop_token token);
  // A part taken is no longer in flight.
  void done();
  // The limit may have grown: waiting takers look again.
  void limitChanged();
  // Queues `index` behind the others.
  void add(int64_t index);
  // No part joins any more: takers of an empty queue get nullopt.
  void closeIntake();
  // Every take from now on gets nullopt, queued parts or not.
  void stop();

 private:
  std::mutex mu_;
  std::condition_variable_any news_;  // a part joined, the intake closed or the queue stopped
  const std::function<int()> limit_;
  std::deque<int64_t> parts_;         // guarded by mu_
  int inFlight_ = 0;                  // guarded by mu_
  bool open_;                         // guarded by mu_: parts may still join
  bool stopped_ = false;              // guarded by mu_
};

}  // namespace varnok::oss
