#include "storage/file_scheduler.h"

#include <stop_token>
#include <utility>

#include "oss/flight_control.h"

namespace varnok::storage {

FileScheduler::FileScheduler(std::vector<bool> alone, int parallel)
    : alone_(std::move(alone)), parallel_(parallel), flight_(nullptr) {}

FileScheduler::FileScheduler(std::vector<bool> alone, oss::FlightGauge& flight)
    : alone_(std::move(alone)), parallel_(0), flight_(&flight), started_(alone_.size()) {}

int FileScheduler::parallel() const { return flight_ ? flight_->limit() : parallel_; }

bool FileScheduler::over() const { return next_ >= alone_.size() || stopped_; }

bool FileScheduler::startsNow() const {
  return alone_[next_] ? inFlight_ == 0 : !aloneRunning_ && inFlight_ < parallel();
}

size_t FileScheduler::take() {
  ++inFlight_;
  if (flight_) started_[next_] = Clock::now();
  aloneRunning_ = alone_[next_];
  // The last file started: every waiting worker ends.
  if (next_ + 1 == alone_.size()) changed_.notify_all();
  return next_++;
}

FileScheduler::Turn FileScheduler::tryNext() {
  std::scoped_lock lock(mu_);
  if (over()) return {Turn::Over, 0};
  if (!startsNow()) return {Turn::Wait, 0};
  return {Turn::Start, take()};
}

std::optional<size_t> FileScheduler::next(const CancelContext& ctx) {
  std::stop_token token = ctx.token();
  std::unique_lock lock(mu_);
  for (;;) {
    if (over()) return std::nullopt;
    if (ctx.cancelled()) {
      interrupted_ = true;
      return std::nullopt;
    }
    if (startsNow()) return take();
    // Woken by every file that ends, by stop() and by the cancellation.
    changed_.wait(lock, token, [&] { return over() || startsNow(); });
  }
}

void FileScheduler::finished(size_t index) {
  std::optional<Clock::duration> took;
  {
    std::scoped_lock lock(mu_);
    --inFlight_;
    if (alone_[index]) aloneRunning_ = false;
    if (flight_ && !alone_[index]) took = Clock::now() - started_[index];
  }
  // After a big file several may start, as after a raised limit; the one
  // place a small file leaves is its worker's own, which asks next() again
  // (waking another worker for it would cost more than a small file's
  // transfer on a short link, with many workers waiting).
  bool several = alone_[index];
  // Before the waiting workers look again: the limit they see includes this file.
  if (took) {
    const int before = flight_->limit();
    flight_->requestTook(*took);
    flight_->add(1);
    several = several || flight_->limit() > before;
    // A worker that read the old limit under the lock is waiting by now.
    std::scoped_lock lock(mu_);
  }
  if (several) changed_.notify_all();
}

void FileScheduler::stop() {
  {
    std::scoped_lock lock(mu_);
    stopped_ = true;
  }
  changed_.notify_all();
}

bool FileScheduler::interrupted() const {
  std::scoped_lock lock(mu_);
  return interrupted_;
}

}  // namespace varnok::storage
