// The parts of a multipart download that are still to fetch, taken by its
// workers one at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace varnok::oss {

// Parts leave in the order they joined. While restored parts are checked,
// parts that fail their check may still join, so a worker that finds the
// queue empty waits until one does or the checks end.
// Thread safety: every method may be called from any thread.
class PartQueue {
 public:
  // `parts`: to fetch, in this order. `moreToCome`: parts may join (add) until
  // closeIntake().
  PartQueue(std::deque<int64_t> parts, bool moreToCome);
  PartQueue(const PartQueue&) = delete;
  PartQueue& operator=(const PartQueue&) = delete;

  // The next part. Waits while none is queued and more may come; nullopt when
  // none is left and none can join, after stop(), or once `token` is stopped
  // (which ends the wait at once).
  std::optional<int64_t> take(std::stop_token token);
  // Queues `index` behind the others.
  void add(int64_t index);
  // No part joins any more: takers of an empty queue get nullopt.
  void closeIntake();
  // Every take from now on gets nullopt, queued parts or not.
  void stop();

 private:
  std::mutex mu_;
  std::condition_variable_any news_;  // a part joined, the intake closed or the queue stopped
  std::deque<int64_t> parts_;         // guarded by mu_
  bool open_;                         // guarded by mu_: parts may still join
  bool stopped_ = false;              // guarded by mu_
};

}  // namespace varnok::oss
