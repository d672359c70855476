// The lines a pull writes for a log.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>

#include "i18n/translations.h"
#include "pull_log.h"
#include "test_support.h"

namespace varnok {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;
using test::countOf;

// A log whose clocks the test moves.
class PullLogTest : public ::testing::Test {
 protected:
  // The language is set through a free function and outlives the fixture, so it is put back here
  // even when a fatal check ends a test early; otherwise later tests would read Chinese lines.
  void TearDown() override { i18n::SetLanguage("en"); }

  std::ostringstream out_;
  std::time_t wall_ = 1735725005;  // 2025-01-01T09:50:05Z
  steady_clock::time_point now_{};
  // Members are built in order of declaration: the stream and both clocks must stand above the
  // writer and the lines that use them. The lambdas read the members at each call, so moving
  // `now_` in a test takes effect at once.
  LogWriter log_{out_, [this] { return wall_; }};
  LogLines lines_{log_, [this] { return now_; }};
};

// The key carries a line break followed by a text shaped like a genuine log line, and an escape
// sequence for the terminal.
TEST_F(PullLogTest, EachLineIsStampedAndControlBytesCannotForgeOne) {
  storage::FileInfo file{"data/evil\r\n2025-01-01T00:00:00Z Pull ended\x1b[2J.csv", 3};
  lines_.fileFailed(file, 5, Error("connection reset"));
  const std::string text = out_.str();
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  // The first newline being the last character proves both that there is one line and that it is
  // ended.
  ASSERT_EQ(text.find('\n'), text.size() - 1) << "one line: " << text;
  // The stamp may end in Z or an offset, so the test does not depend on the time zone. The whole
  // text must match, with each control byte spelled out as a backslash, x and two hex digits.
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) Failed: data/evil)"
                       R"(\\x0D\\x0A2025-01-01T00:00:00Z Pull ended\\x1B\[2J\.csv after 5 )"
                       R"(attempts: connection reset\n)")))
      << text;
}

// One progress line at most every ten seconds, however many reports come.
TEST_F(PullLogTest, ProgressLinesComeAtMostEveryTenSeconds) {
  // Of 4 files, 1 is in place with 1000 bytes and 3 are to fetch with 3000, so percentages are
  // taken of 4000 bytes.
  const storage::TaskPlan plan{4, 1, 3, 1000, 3000};
  lines_.downloadStarted(plan);
  storage::FileProgress report;
  report.doneBefore = 1000;
  for (int tenth = 1; tenth <= 250; ++tenth) {  // 25 s of reports, ten a second
    now_ += std::chrono::milliseconds(100);
    // 8 bytes per tenth of a second is 80 B/s. At 10 s the total is 1000 + 800 = 1800 of 4000
    // bytes, or 45.0%.
    report.transferred = tenth * 8;
    lines_.progress(report);
  }
  const std::string text = out_.str();
  size_t count = 0;
  for (size_t at = 0; (at = text.find(" Progress: ", at)) != std::string::npos; ++at) ++count;
  // The two lines fall at 10 s and 20 s. A line on the very first report would make it three.
  EXPECT_EQ(count, 2u) << text;
  // At 10 s: 800 bytes fetched since the start, 80 B/s, 2200 bytes to go: 27.5 s, shown rounded.
  EXPECT_NE(text.find(" Progress: 45.0% (1.76 KB of 3.91 KB), 80.00 B/s, 28s left\n"),
            std::string::npos)
      << text;
}

// Speed is (done - start) / elapsed and time left is (total - done) / speed: 3000 of 10000 from a
// start of 2000 in 10 s gives 100 B/s, and 7000 / 100 = 70 s, shown as 1m10s.
TEST(ProgressLine, PercentSpeedAndTimeLeft) {
  struct Case {
    int64_t done, total, start;
    std::chrono::nanoseconds elapsed;
    std::string want;
  };
  // The last three cases have no speed to divide by: with bytes still to come the time is unknown,
  // with none left it is 0s, and an empty total counts as 100%.
  const Case cases[] = {
      {512, 1024, 0, seconds(1), "Progress: 50.0% (512.00 B of 1.00 KB), 512.00 B/s, 1s left"},
      {1 << 20, 4 << 20, 0, seconds(2),
       "Progress: 25.0% (1.00 MB of 4.00 MB), 512.00 KB/s, 6s left"},
      // Only what this run fetched counts for the speed.
      {3000, 10000, 2000, seconds(10),
       "Progress: 30.0% (2.93 KB of 9.77 KB), 100.00 B/s, 1m10s left"},
      {1, 7201, 0, seconds(1), "Progress: 0.0% (1.00 B of 7.03 KB), 1.00 B/s, 2h00m left"},
      {0, 100, 0, seconds(0), "Progress: 0.0% (0.00 B of 100.00 B), 0.00 B/s, time left unknown"},
      {100, 100, 100, seconds(5), "Progress: 100.0% (100.00 B of 100.00 B), 0.00 B/s, 0s left"},
      {0, 0, 0, seconds(1), "Progress: 100.0% (0.00 B of 0.00 B), 0.00 B/s, 0s left"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(progressLine(c.done, c.total, c.start, c.elapsed), c.want);
  }
}

// A pass's first line waits for its count of archived files; an archived
// file's failure says what must happen; a pass stopped early counts what it
// never started.
TEST_F(PullLogTest, PassesAndTheLinesTheDialogueTranslates) {
  // With Chinese set, only the stale file and archived file notices change language; the other
  // expected lines stay English.
  i18n::SetLanguage("zh");
  const storage::TaskPlan first{4, 1, 3, 10, 2048};
  lines_.planReady(first);
  EXPECT_EQ(out_.str(), "") << "the line waits for the archived count";
  lines_.archivedPending(1);
  lines_.downloadStarted(first);
  lines_.fileStale({"data/a.csv", 10});
  lines_.fileDamaged({"data/b.csv", 10});
  lines_.keyLeftOut("../x", storage::LeftOut::UnsafePath);
  lines_.fileStarted(0, {"data/cold.bin", 5});
  // An archived failure writes two lines: the failure itself, then the notice that the provider
  // must restore the file.
  lines_.fileFailed({"data/cold.bin", 5}, 1, Error("InvalidObjectState", ErrorKind::Archived));
  lines_.fileStarted(1, {"data/a.csv", 10});
  // One success and one failure out of the 3 files to fetch leave the 1 that the summary reports
  // as not started.
  storage::DownloadStats stats;
  stats.successful = {"data/a.csv"};
  stats.failed.emplace("data/cold.bin", Error("InvalidObjectState", ErrorKind::Archived));
  lines_.summary(stats);
  lines_.restarting();
  // No archived count is given for this pass, and its expected line has no such remark: the count
  // of the first pass must not carry over.
  const storage::TaskPlan second{4, 2, 2, 20, 1024};
  lines_.planReady(second);
  lines_.downloadStarted(second);
  // The pass number moves on with `restarting()`, not with a new plan, so this line says pass 2
  // again.
  lines_.planReady({4, 4, 0, 3072, 0});
  const std::string text = out_.str();
  for (const char* want : {
           " Pass 1: 4 files listed, 3 to fetch (2.00 KB) (1 of them archived: the data's "
           "provider must restore them first), 1 already in place (10.00 B)\n",
           " 服务端上的文件在下载后已被替换，将重新下载：data/a.csv\n",
           " Found damaged by --verify, fetching it again: data/b.csv\n",
           " Left out, its local path would lie outside the folder: ../x\n",
           " Failed: data/cold.bin after 1 attempts: InvalidObjectState\n",
           " data/cold.bin 已归档：需由数据提供方解冻（恢复）后才能下载\n",
           " Pass 1 ended: 1 fetched, 1 failed, 1 not started\n",
           " Trying the files not yet in place again in pass 2\n",
           " Pass 2: 4 files listed, 2 to fetch (1.00 KB), 2 already in place (20.00 B)\n",
           // Nothing to fetch: no download phase follows, and the line comes at once.
           " Pass 2: 4 files listed, 0 to fetch (0.00 B), 4 already in place (3.00 KB)\n",
       }) {
    // Each pattern runs from the space after the stamp to the newline, so it pins the end of the
    // line too, and a line written twice fails.
    EXPECT_EQ(countOf(text, want), 1u) << want << "\n" << text;
  }
  EXPECT_LT(text.find(" Trying the files"), text.find(" Pass 2: ")) << text;
  EXPECT_FALSE(lines_.askRestart()) << "a log never asks";
}

}  // namespace
}  // namespace varnok
