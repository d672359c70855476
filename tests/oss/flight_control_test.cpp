#include "oss/flight_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

namespace varnok::oss {
namespace {

using std::chrono::milliseconds;

// What was measured in, requests in flight out. Steps, apart by spaces, each
// with the limit it must give: "r<ms>" the shortest request time (a round
// trip) in milliseconds, "w<rate>" a window's total rate, "f" a failed or
// throttled request, "h" kHoldWindows windows at an unchanging rate.
// Start 3, bound 32.
TEST(FlightControl, MeasuredRatesInRequestsInFlightOut) {
  struct Case {
    const char* name;
    std::string steps;  // "step=limit ..."
  };
  const Case cases[] = {
      {"loopback: more requests buy nothing, back to three",
       "r0.3=3 w100=6 w104=3"},
      {"after a hold it tries higher again, and goes back again",
       "w100=6 w100=3 h=6 w101=3"},
      {"a rate that doubles with the requests grows them to the bound",
       "w100=6 w200=12 w390=24 w700=32 w780=32"},
      {"the last step to the bound must pay too", "w100=6 w200=12 w390=24 w700=32 w720=24"},
      {"growth stops where the rate stops following",
       "w100=6 w190=12 w205=6"},
      {"a gain within noise does not count", "w100=6 w120=3"},
      {"a round trip of 50 ms needs fifteen", "r50=15"},
      {"150 ms: the bound", "r150=32"},
      {"a shorter round trip seen later lowers nothing", "r50=15 r1=15"},
      {"a round trip raises the level, whose first window is the new base",
       "w100=6 r50=15 w300=30 w310=15"},
      {"failures halve down to one", "r150=32 f=16 f=8 f=4 f=2 f=1 f=1"},
      {"after a failure the round trip raises nothing, windows grow it again",
       "r150=32 f=16 r150=16 h=32"},
      {"at the bound a failure halves, the hold keeps it there", "r150=32 f=16 w500=16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlightControl control(3, 32);
    std::istringstream steps(c.steps);
    for (std::string step; steps >> step;) {
      SCOPED_TRACE("step " + step);
      const size_t eq = step.find('=');
      const std::string what = step.substr(0, eq);
      const int want = std::stoi(step.substr(eq + 1));
      int got = 0;
      if (what[0] == 'r') {
        got = control.roundTrip(std::chrono::microseconds(
            static_cast<int64_t>(std::stod(what.substr(1)) * 1000)));
      } else if (what[0] == 'w') {
        got = control.measured(std::stod(what.substr(1)));
      } else if (what == "f") {
        got = control.failed();
      } else {
        ASSERT_EQ(what, "h");
        for (int i = 0; i < FlightControl::kHoldWindows; ++i) got = control.measured(100);
      }
      EXPECT_EQ(got, want);
      EXPECT_EQ(control.limit(), want);
    }
  }
}

TEST(FlightControl, NeverAboveItsBoundNorBelowOne) {
  FlightControl one(1, 1);
  EXPECT_EQ(one.roundTrip(milliseconds(150)), 1);
  EXPECT_EQ(one.measured(100), 1);
  EXPECT_EQ(one.measured(1000), 1);
  EXPECT_EQ(one.failed(), 1);
  FlightControl three(3, 3);  // a downloader told to keep three at most
  EXPECT_EQ(three.roundTrip(milliseconds(150)), 3);
  EXPECT_EQ(three.measured(100), 3);
}

TEST(FlightControl, TheGainNeededIsAQuarterOfWhatTheAddedRequestsCouldBring) {
  EXPECT_DOUBLE_EQ(FlightControl::gainNeeded(3, 6), 1.25);
  EXPECT_DOUBLE_EQ(FlightControl::gainNeeded(4, 12), 1.5);
  EXPECT_DOUBLE_EQ(FlightControl::gainNeeded(24, 32), 1.1);  // at least 10 %
}

// The gauge on its steady clock: the round trip of a few requests lifts the
// limit, and whoever waits for a place hears of it.
TEST(FlightGauge, TheShortestOfTheFirstRequestsIsTheRoundTrip) {
  FlightGauge gauge(3, 32);
  int changes = 0;
  gauge.setOnChange([&] { ++changes; });
  gauge.requestTook(milliseconds(80));
  gauge.requestTook(milliseconds(60));
  EXPECT_EQ(gauge.limit(), 3) << "decided before the first three requests";
  gauge.requestTook(milliseconds(300));  // one that also opened its connection
  EXPECT_EQ(gauge.limit(), 18);          // 3 x 60 ms / 10 ms
  EXPECT_EQ(changes, 1);
  gauge.setOnChange(nullptr);
  gauge.failed();
  EXPECT_EQ(gauge.limit(), 9);
  EXPECT_EQ(changes, 1) << "called after it was taken away";
  gauge.failed();  // in the same window: requests that failed together
  EXPECT_EQ(gauge.limit(), 9);
}

TEST(FlightGauge, AWindowEndsOnlyAfterItsMeasuredHalf) {
  FlightGauge gauge(3, 32);
  gauge.add(1000);  // before the measured half: not counted, no window ends
  EXPECT_EQ(gauge.limit(), 3);
  std::this_thread::sleep_for(FlightGauge::kMinWindow / 2 + milliseconds(5));
  gauge.add(1000);
  std::this_thread::sleep_for(FlightGauge::kMinWindow / 2 + milliseconds(5));
  gauge.add(1000);  // the first window ends: its rate is the base, the next tries six
  EXPECT_EQ(gauge.limit(), 6);
}

// The request size follows the object and the parts in flight, in whole
// MiB: twice as many parts as in flight where that leaves at least 4 MiB
// each, never more than the largest part.
TEST(PartSize, FollowsTheObjectAndThePartsInFlight) {
  constexpr int64_t MiB = 1 << 20;
  constexpr int64_t kLargest = 30 * MiB;
  struct Case {
    int64_t size;
    int inFlight;
    int64_t largest;
    int64_t want;
  } cases[] = {
      {256 * MiB, 3, kLargest, kLargest},      // a short link: large parts stay
      {2048 * MiB, 3, kLargest, kLargest},
      {31 * MiB, 32, kLargest, 4 * MiB},       // just above one request: 8 parts
      {128 * MiB, 32, kLargest, 4 * MiB},      // 32 parts, not 5
      {300 * MiB, 32, kLargest, 5 * MiB},      // 4.7 MiB rounded up
      {512 * MiB, 32, kLargest, 8 * MiB},      // 64 parts
      {512 * MiB, 15, kLargest, 18 * MiB},     // 50 ms: 30 parts
      {4096 * MiB, 32, kLargest, kLargest},    // large objects keep 30 MiB parts
      {12 * 64 * 1024, 32, 64 * 1024, 64 * 1024},  // a part size below 4 MiB stays as it is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " with " + std::to_string(c.inFlight) + " in flight");
    EXPECT_EQ(partSizeFor(c.size, c.largest, c.inFlight), c.want);
  }
}

}  // namespace
}  // namespace varnok::oss
