#include "storage/file_scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "oss/flight_control.h"

namespace varnok::storage {
namespace {

// Which file starts when, one step at a time. `files` marks each pending
// file: 's' a small one, 'B' one that runs alone. Steps, apart by spaces: a
// number is a tryNext() that must start that file, "w" one that must wait,
// "o" one that must find no further file; "d<n>" ends file n; "s" stops.
TEST(FileScheduler, OneBigFileOrUpToThreeSmallOnesInListingOrder) {
  struct Case {
    const char* name;
    std::string files;
    std::string steps;
  };
  const Case cases[] = {
      {"three small ones run at once, a fourth waits for one of them", "ssss",
       "0 1 2 w d1 3 o d0 d2 d3 o"},
      {"a big one waits until every small one in flight ended", "ssB", "0 1 w d0 w d1 2 o"},
      {"nothing starts beside a big one", "Bs", "0 w d0 1 o"},
      {"two big ones run one after the other", "BB", "0 w d0 1 o d1 o"},
      {"the order holds: a small one behind a waiting big one waits too", "sBs",
       "0 w d0 1 w d1 2 o"},
      {"a stop ends the starts, the files in flight go on", "sss", "0 s o d0 o"},
      {"a stop wins over a file that could start", "ssB", "0 1 d0 d1 s o"},
      {"no files: nothing to start", "", "o"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<bool> alone;
    for (char f : c.files) alone.push_back(f == 'B');
    FileScheduler scheduler(alone, 3);
    std::istringstream steps(c.steps);
    for (std::string step; steps >> step;) {
      SCOPED_TRACE("step " + step);
      if (step == "s") {
        scheduler.stop();
      } else if (step[0] == 'd') {
        scheduler.finished(std::stoul(step.substr(1)));
      } else {
        const FileScheduler::Turn turn = scheduler.tryNext();
        if (step == "w") {
          EXPECT_EQ(turn.kind, FileScheduler::Turn::Wait);
        } else if (step == "o") {
          EXPECT_EQ(turn.kind, FileScheduler::Turn::Over);
        } else {
          ASSERT_EQ(turn.kind, FileScheduler::Turn::Start);
          EXPECT_EQ(turn.index, std::stoul(step));
        }
      }
    }
    EXPECT_FALSE(scheduler.interrupted());
  }
}

// A worker waiting for its turn behind a big file wakes when the big one
// ends, when the run stops, and when the user interrupts: then it starts
// nothing and the scheduler tells that a file was left unstarted. Nothing
// else would wake it: the big file never ends in these cases but the first.
TEST(FileScheduler, AWaitingWorkerWakesOnTheEndOfAFileAStopOrAnInterrupt) {
  enum class Wake { FileEnds, Stop, Interrupt };
  for (Wake wake : {Wake::FileEnds, Wake::Stop, Wake::Interrupt}) {
    SCOPED_TRACE(static_cast<int>(wake));
    CancelContext ctx;
    FileScheduler scheduler({true, false}, 3);
    ASSERT_EQ(scheduler.next(ctx), std::optional<size_t>(0));
    std::optional<size_t> got;
    {
      std::jthread waiter([&] { got = scheduler.next(ctx); });
      // A head start, so that the waiter is most likely waiting by now; the
      // result is the same either way, but a wait that no interrupt wakes
      // then hangs the test.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      switch (wake) {
        case Wake::FileEnds: scheduler.finished(0); break;
        case Wake::Stop: scheduler.stop(); break;
        case Wake::Interrupt: ctx.cancel(); break;
      }
    }
    EXPECT_EQ(got, wake == Wake::FileEnds ? std::optional<size_t>(1) : std::nullopt);
    EXPECT_EQ(scheduler.interrupted(), wake == Wake::Interrupt);
  }
}

// An interrupt stops further starts even when a file could start, but once
// every file started there is nothing left to interrupt.
TEST(FileScheduler, AnInterruptCountsOnlyWhileFilesAreLeft) {
  CancelContext ctx;
  FileScheduler scheduler({false, false}, 3);
  ASSERT_EQ(scheduler.next(ctx), std::optional<size_t>(0));
  ctx.cancel();
  EXPECT_EQ(scheduler.next(ctx), std::nullopt);
  EXPECT_TRUE(scheduler.interrupted());

  FileScheduler done({false}, 3);
  ASSERT_EQ(done.next(CancelContext::never()), std::optional<size_t>(0));
  EXPECT_EQ(done.next(ctx), std::nullopt);
  EXPECT_FALSE(done.interrupted());
}


// With a gauge, the small files in flight follow the round trip: files that
// each take 40 ms (a far server) soon run twelve at once, and never more
// than the gauge allows; a big one still runs alone.
TEST(FileScheduler, SmallFilesInFlightFollowTheGauge) {
  constexpr int kWorkers = 32;
  oss::FlightGauge flight(3, kWorkers);
  std::vector<bool> alone(60, false);
  alone[50] = true;
  FileScheduler scheduler(alone, flight);
  CancelContext ctx;
  std::mutex mu;
  int inFlight = 0;
  int most = 0;
  bool beside = false;  // anything ran beside the big one
  bool bigRunning = false;
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < kWorkers; ++i) {
      workers.emplace_back([&] {
        while (std::optional<size_t> p = scheduler.next(ctx)) {
          {
            std::scoped_lock lock(mu);
            ++inFlight;
            if (*p == 50) bigRunning = true;
            if (bigRunning && inFlight > 1) beside = true;
            most = std::max(most, inFlight);
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(40));
          {
            std::scoped_lock lock(mu);
            --inFlight;
            if (*p == 50) bigRunning = false;
          }
          scheduler.finished(*p);
        }
      });
    }
  }
  EXPECT_GE(most, 12) << "3 x 40 ms / 10 ms";
  EXPECT_LE(most, kWorkers);
  EXPECT_FALSE(beside);
  EXPECT_FALSE(scheduler.interrupted());
}

}  // namespace
}  // namespace varnok::storage
