#include "oss/flight_control.h"

#include <algorithm>
#include <utility>

namespace varnok::oss {

FlightControl::FlightControl(int start, int bound)
    : start_(start), bound_(bound), limit_(start), baseLimit_(start) {}

double FlightControl::gainNeeded(int from, int to) {
  const double possible = static_cast<double>(to) / static_cast<double>(from) - 1.0;
  return std::max(1.1, 1.0 + possible / 4.0);
}

int FlightControl::grown() const { return std::min(bound_, limit_ * 2); }

int FlightControl::roundTrip(std::chrono::microseconds shortest) {
  if (backedOff_ || shortest <= std::chrono::microseconds::zero()) return limit_;
  // start x shortest / kShortRoundTrip, rounded up.
  const int64_t want = (static_cast<int64_t>(start_) * shortest.count() + kShortRoundTrip.count() - 1) /
                       kShortRoundTrip.count();
  const int raised = static_cast<int>(std::clamp<int64_t>(want, start_, bound_));
  if (raised > limit_) {
    // A new level: its first window is the rate to beat.
    limit_ = raised;
    base_.reset();
    hold_ = 0;
  }
  return limit_;
}

int FlightControl::measured(double rate) {
  if (hold_ > 0) {
    if (--hold_ > 0) return limit_;
    base_.reset();  // the hold is over: this window is the rate to beat
  }
  if (base_ && limit_ > baseLimit_) {
    if (rate < *base_ * gainNeeded(baseLimit_, limit_)) {
      // More requests bought nothing: the last limit that paid, for a while.
      limit_ = baseLimit_;
      hold_ = kHoldWindows;
      return limit_;
    }
  }
  base_ = rate;
  baseLimit_ = limit_;
  limit_ = grown();
  if (limit_ == baseLimit_) hold_ = kHoldWindows;  // at the bound: nothing higher to try
  return limit_;
}

int FlightControl::failed() {
  limit_ = std::max(1, limit_ / 2);
  base_.reset();
  baseLimit_ = limit_;
  hold_ = kHoldWindows;
  backedOff_ = true;
  return limit_;
}

FlightGauge::FlightGauge(int start, int bound) : control_(start, bound), limit_(start) {
  restartWindow(Clock::now());
}

void FlightGauge::setOnChange(std::function<void()> onChange) {
  std::scoped_lock lock(changeMu_);
  onChange_ = std::move(onChange);
}

void FlightGauge::restartWindow(Clock::time_point now) {
  Clock::duration length = kMinWindow;
  if (shortest_) length = std::clamp<Clock::duration>(*shortest_ * kWindowRoundTrips, kMinWindow, kMaxWindow);
  windowLength_ = length;
  measureFrom_ = now + length / 2;
  windowEnd_ = now + length;
  units_ = 0;
}

void FlightGauge::changed() {
  std::scoped_lock lock(changeMu_);
  if (onChange_) onChange_();
}

void FlightGauge::add(int64_t units) {
  int before = 0;
  int after = 0;
  {
    std::scoped_lock lock(mu_);
    const Clock::time_point now = Clock::now();
    if (now < measureFrom_) return;
    units_ += units;
    if (now < windowEnd_) return;
    before = control_.limit();
    const std::chrono::duration<double> measuredFor = now - measureFrom_;
    if (measuredFor.count() > 0) {
      after = control_.measured(static_cast<double>(units_) / measuredFor.count());
      limit_.store(after, std::memory_order_relaxed);
    } else {
      after = before;
    }
    restartWindow(now);
  }
  if (after != before) changed();
}

void FlightGauge::requestTook(Clock::duration took) {
  bool decide = false;
  {
    std::scoped_lock lock(mu_);
    ++samples_;
    // The first requests of a download also open their connections: the
    // shortest of a few is the round trip.
    decide = samples_ >= std::min(control_.limit(), 3);
  }
  noteRoundTrip(took, decide);
}

void FlightGauge::roundTrip(Clock::duration took) {
  noteRoundTrip(took, true);
  // A new round of requests begins: the window measures it, not the pause
  // before it.
  std::scoped_lock lock(mu_);
  restartWindow(Clock::now());
}

void FlightGauge::noteRoundTrip(Clock::duration took, bool decide) {
  int after = 0;
  {
    std::scoped_lock lock(mu_);
    if (!shortest_ || took < *shortest_) shortest_ = took;
    if (!decide) return;
    const int before = control_.limit();
    after = control_.roundTrip(std::chrono::duration_cast<std::chrono::microseconds>(*shortest_));
    if (after == before) return;
    limit_.store(after, std::memory_order_relaxed);
    restartWindow(Clock::now());
  }
  changed();
}

void FlightGauge::failed() {
  int before = 0;
  int after = 0;
  {
    std::scoped_lock lock(mu_);
    const Clock::time_point now = Clock::now();
    // Requests in flight together fail together: one cut per window.
    if (lastCut_ && now < *lastCut_ + windowLength_) return;
    lastCut_ = now;
    before = control_.limit();
    after = control_.failed();
    limit_.store(after, std::memory_order_relaxed);
    restartWindow(now);
  }
  if (after != before) changed();
}

int64_t partSizeFor(int64_t objectSize, int64_t largest, int inFlight) {
  if (largest <= kSmallestPart) return largest;
  constexpr int64_t kMiB = 1 << 20;
  const int64_t parts = 2 * static_cast<int64_t>(std::max(inFlight, 1));
  const int64_t perPart = (objectSize + parts - 1) / parts;
  const int64_t wholeMiB = (perPart + kMiB - 1) / kMiB * kMiB;
  return std::clamp(wholeMiB, kSmallestPart, largest);
}

}  // namespace varnok::oss
