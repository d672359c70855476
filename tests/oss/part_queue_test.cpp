#include "oss/part_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace varnok::oss {
namespace {

std::vector<int64_t> drain(PartQueue& queue) {
  std::vector<int64_t> out;
  while (auto index = queue.take(std::stop_token())) out.push_back(*index);
  return out;
}

TEST(PartQueue, PartsLeaveInTheOrderTheyJoined) {
  PartQueue queue({4, 0, 2}, true);
  queue.add(1);
  queue.add(3);
  queue.closeIntake();
  EXPECT_EQ(drain(queue), (std::vector<int64_t>{4, 0, 2, 1, 3}));
}

TEST(PartQueue, StopEndsTakingWithPartsQueued) {
  PartQueue queue({0, 1, 2}, false);
  EXPECT_EQ(queue.take(std::stop_token()), 0);
  queue.stop();
  EXPECT_EQ(queue.take(std::stop_token()), std::nullopt);

  std::stop_source cancelled;
  cancelled.request_stop();
  PartQueue other({0, 1}, false);
  EXPECT_EQ(other.take(cancelled.get_token()), std::nullopt);
}

// A worker that finds the queue empty while restored parts are still checked
// waits, and the wait ends on each way the round can go on or end: a part
// that failed its check, the end of the checks, a failure, and Ctrl-C
// (through the token, with nobody notifying the queue).
TEST(PartQueue, AWaitingTakerWakesOnEveryWayOut) {
  struct Case {
    const char* name;
    std::function<void(PartQueue&, std::stop_source&)> wake;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"a part joins", [](PartQueue& q, std::stop_source&) { q.add(7); }, 7},
      {"the checks end", [](PartQueue& q, std::stop_source&) { q.closeIntake(); }, std::nullopt},
      {"the round failed", [](PartQueue& q, std::stop_source&) { q.stop(); }, std::nullopt},
      {"cancelled", [](PartQueue&, std::stop_source& s) { s.request_stop(); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartQueue queue({}, true);
    std::stop_source source;
    std::mutex mu;
    std::condition_variable done;
    bool taken = false;
    std::optional<int64_t> got;
    std::jthread taker([&] {
      auto index = queue.take(source.get_token());
      std::scoped_lock lock(mu);
      got = index;
      taken = true;
      done.notify_all();
    });
    c.wake(queue, source);
    std::unique_lock lock(mu);
    const bool woke = done.wait_for(lock, std::chrono::seconds(10), [&] { return taken; });
    lock.unlock();
    EXPECT_TRUE(woke) << "the taker kept waiting";
    if (!woke) queue.stop();  // lets the thread end
    taker.join();
    EXPECT_EQ(got, c.want);
  }
}


// No more parts leave than the limit allows until one taken is done; a
// taker waiting for a place wakes when one is done and when the limit grows.
TEST(PartQueue, PartsInFlightStayWithinTheLimit) {
  std::atomic<int> limit{2};
  PartQueue queue({0, 1, 2, 3}, false, [&] { return limit.load(); });
  EXPECT_EQ(queue.take(std::stop_token()), 0);
  EXPECT_EQ(queue.take(std::stop_token()), 1);
  for (const char* wake : {"a part is done", "the limit grows"}) {
    SCOPED_TRACE(wake);
    std::atomic<bool> taken{false};
    std::optional<int64_t> got;
    std::jthread taker([&] {
      got = queue.take(std::stop_token());
      taken = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(taken) << "a third part left with two in flight";
    if (std::string(wake) == "a part is done") {
      queue.done();
    } else {
      limit = 3;
      queue.limitChanged();
    }
    taker.join();
    EXPECT_TRUE(got.has_value());
  }
}

}  // namespace
}  // namespace varnok::oss
