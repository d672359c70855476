/*
 * Hands out part indexes first in, first out: take() does the waiting, and the other methods
 * change state under its lock and wake it to check again.
 */
#include "oss/part_queue.h"

#include <utility>

namespace varnok::oss {

PartQueue::PartQueue(std::deque<int64_t> parts, bool moreToCome, std::function<int()> limit)
    : limit_(std::move(limit)), parts_(std::move(parts)), open_(moreToCome) {}

std::optional<int64_t> PartQueue::take(std::stop_token token) {
  std::unique_lock lock(mu_);
  news_.wait(lock, token, [this] {
    if (stopped_) return true;
    if (parts_.empty()) return !open_;
    // A lowered limit takes nothing back: with 4 in flight and a limit of 2, takers wait until
    // three are done.
    return !limit_ || inFlight_ < limit_();
  });
  if (parts_.empty() || stopped_ || token.stop_requested()) return std::nullopt;
  const int64_t index = parts_.front();
  parts_.pop_front();
  ++inFlight_;
  return index;
}

void PartQueue::done() {
  std::scoped_lock lock(mu_);
  --inFlight_;
  news_.notify_all();
}

// Taking mu_ keeps the notice from falling between a taker's check and its sleep.
void PartQueue::limitChanged() {
  std::scoped_lock lock(mu_);
  news_.notify_all();
}

void PartQueue::add(int64_t index) {
  std::scoped_lock lock(mu_);
  parts_.push_back(index);
  news_.notify_one();
}

void PartQueue::closeIntake() {
  std::scoped_lock lock(mu_);
  open_ = false;
  news_.notify_all();
}

void PartQueue::stop() {
  std::scoped_lock lock(mu_);
  stopped_ = true;
  news_.notify_all();
}

}  // namespace varnok::oss
