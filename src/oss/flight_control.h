// How many requests of a download are in flight at once: as many as the link
// needs, no more. On a short link a few (kStartInFlight) fill the disk; on a
// long one each request spends most of its time waiting for the far end, and
// the same throughput needs more of them at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace varnok::oss {

// Requests in flight when a download begins, of the parts of one object and
// of the objects fetched in one request each: what fills the disk on a short
// link (see FlightControl::kShortRoundTrip).
inline constexpr int kStartInFlight = 3;

// The decision alone, without clocks or threads: fed what was measured, it
// answers how many requests may be in flight.
//
// The rule:
// - It starts at `start`, what fills the disk on a short link.
// - The round trip (the shortest request time seen) raises the limit to what
//   keeps as much in flight as `start` requests do on a link of
//   kShortRoundTrip (Little's law: requests in flight = rate x time each): a
//   link 15 times longer needs 15 times as many for the same rate.
// - Each window's total rate at the current limit decides the next: a rate
//   that grew by more than noise (see gainNeeded) doubles the limit again; one
//   that did not goes back to the last limit that paid, and holds it for
//   kHoldWindows windows before trying higher again.
// - A failed or throttled request halves the limit (not below 1) and holds it;
//   the round trip no longer raises it during the hold.
// Never above `bound`.
class FlightControl {
 public:
  // The round trip at which `start` requests fill the disk (measured: three
  // streams carry the whole 150 MB/s of the benchmark's link at 0 ms, a
  // loopback download is at the disk's limit with three).
  static constexpr std::chrono::microseconds kShortRoundTrip{10000};
  static constexpr int kHoldWindows = 16;

  // REQUIRES: 1 <= start <= bound.
  FlightControl(int start, int bound);

  int limit() const { return limit_; }
  // The shortest request time seen so far.
  int roundTrip(std::chrono::microseconds shortest);
  // A window at limit() ended with this total rate (any unit per second).
  int measured(double rate);
  // A request failed, or the service asked to slow down.
  int failed();

  // The rate a limit raised from `from` to `to` must beat, as a multiple of
  // the rate at `from`: a quarter of the gain the added requests could bring,
  // at least 10 %.
  static double gainNeeded(int from, int to);

 private:
  int grown() const;

  const int start_;
  const int bound_;
  int limit_;
  std::optional<double> base_;  // rate at baseLimit_, the last limit that paid
  int baseLimit_;
  int hold_ = 0;  // windows left before trying higher
  bool backedOff_ = false;  // a failure halved the limit: the round trip raises it no more
};

// A FlightControl fed by the requests themselves, with windows on a steady
// clock: each lasts kWindowRoundTrips round trips (within kMinWindow and
// kMaxWindow); its first half lets requests started at a new limit get going,
// its second half is measured.
// Thread safety: every method may be called from any thread.
class FlightGauge {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kWindowRoundTrips = 4;
  static constexpr std::chrono::milliseconds kMinWindow{100};
  static constexpr std::chrono::milliseconds kMaxWindow{3000};

  // REQUIRES: 1 <= start <= bound.
  FlightGauge(int start, int bound);

  int limit() const { return limit_.load(std::memory_order_relaxed); }
  // Called whenever the limit changes, outside the gauge's lock (to wake
  // whoever waits for a free place). Set before the first request.
  void setOnChange(std::function<void()> onChange);

  // `units` of work done (bytes arrived, or one file).
  void add(int64_t units);
  // One request took this long, from its start to its end; the shortest seen
  // is the round trip (a request of a few bytes is one round trip and the
  // work at both ends).
  void requestTook(Clock::duration took);
  // A round trip measured otherwise (the HEAD before a multipart download),
  // as a new round of requests begins: the window starts again.
  void roundTrip(Clock::duration took);
  // At most one halving per window: requests in flight together tend to fail
  // together.
  void failed();

 private:
  void changed();
  // The shortest request time is `took` or shorter; the limit follows it
  // when `decide`.
  void noteRoundTrip(Clock::duration took, bool decide);
  void restartWindow(Clock::time_point now);  // REQUIRES: mu_ held

  mutable std::mutex mu_;
  FlightControl control_;          // guarded by mu_
  std::optional<Clock::duration> shortest_;  // guarded by mu_
  int samples_ = 0;                // requests timed; guarded by mu_
  Clock::time_point measureFrom_;  // guarded by mu_
  Clock::time_point windowEnd_;    // guarded by mu_
  Clock::duration windowLength_{};  // guarded by mu_
  std::optional<Clock::time_point> lastCut_;  // the last failure that halved; guarded by mu_
  int64_t units_ = 0;              // counted since measureFrom_; guarded by mu_
  // Held while onChange_ runs and while it is set, so that once
  // setOnChange(nullptr) returns the old one runs no more.
  std::mutex changeMu_;
  std::function<void()> onChange_;  // guarded by changeMu_
  std::atomic<int> limit_;
};

// The bytes per ranged request, and per part of the resume record, for an
// object of `objectSize` bytes fetched in parts of at most `largest` with
// `inFlight` requests in flight: small enough that the object falls into
// twice as many parts as are in flight, so that a slow stream's last part is
// short (the others take the parts left); not below kSmallestPart (each
// request waits a round trip for its first byte, and a part in flight is
// recorded every 2 MiB) unless `largest` is smaller; never above `largest`.
// In whole MiB. On a short link (kStartInFlight in flight) large parts stay large:
// there every part costs a flush and a record, and no round trip is to hide.
inline constexpr int64_t kSmallestPart = 4 << 20;
int64_t partSizeFor(int64_t objectSize, int64_t largest, int inFlight);

}  // namespace varnok::oss
