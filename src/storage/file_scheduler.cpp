#include "storage/file_scheduler.h"

#include <stop_token>
#include <utility>

namespace varnok::storage {

FileScheduler::FileScheduler(std::vector<bool> alone, int parallel)
    : alone_(std::move(alone)), parallel_(parallel) {}

bool FileScheduler::over() const { return next_ >= alone_.size() || stopped_; }

bool FileScheduler::startsNow() const {
  return alone_[next_] ? inFlight_ == 0 : !aloneRunning_ && inFlight_ < parallel_;
}

size_t FileScheduler::take() {
  ++inFlight_;
  aloneRunning_ = alone_[next_];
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
  {
    std::scoped_lock lock(mu_);
    --inFlight_;
    if (alone_[index]) aloneRunning_ = false;
  }
  changed_.notify_all();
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
