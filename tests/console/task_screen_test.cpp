#include "console/task_screen.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "console/output.h"
#include "i18n/translations.h"
#include "storage/download_stats.h"
#include "storage/file_info.h"

namespace varnok::console {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using storage::FileInfo;
using storage::FileProgress;
using storage::TaskPlan;

constexpr char kHeadLine[] = "Starting download task (";

// A screen writing into a string, with a clock that moves only when told.
class TaskScreenTest : public ::testing::Test {
 protected:
  TaskScreen screen_{nullptr, out_, [this] { return now_; }};

  void advance(steady_clock::duration d) { now_ += d; }

  // Every progress screen printed so far, in order (the start header, which
  // shows no file, is not one).
  std::vector<std::string> screens() const {
    std::vector<std::string> found;
    const std::string text = out_.str();
    size_t at = text.find(kHeadLine);
    while (at != std::string::npos) {
      size_t next = text.find(kHeadLine, at + 1);
      std::string one = text.substr(at, next == std::string::npos ? std::string::npos : next - at);
      if (one.find("Progress: [") != std::string::npos) found.push_back(one);
      at = next;
    }
    return found;
  }

  // The "Downloaded" byte count of a screen's speed line, as printed.
  static std::string fileBytes(const std::string& screen) {
    const std::string lead = "(Downloaded: ";
    size_t at = screen.find(lead, screen.find("Speed: "));
    return screen.substr(at + lead.size(), screen.find('/', at) - at - lead.size());
  }

  std::ostringstream out_;
  steady_clock::time_point now_ = steady_clock::time_point() + hours(1);
};

// 20 bytes skipped; pending files of 10 and 30 bytes, the first one done.
TEST_F(TaskScreenTest, ShowsTheTaskTheFileAndTheTotals) {
  const TaskPlan plan{3, 1, 2, 20, 40};
  const std::string header =
      "Starting download task (Total: 3 files, Completed: 1, Pending: 2)\n"
      "Total Size: 60.00 B (Downloaded: 20.00 B, Pending: 40.00 B)\n"
      "\n";
  // Started so long ago that 15 bytes make a speed of 0 bytes per second.
  const std::string tail =
      "Speed: 0.00 B/s (Downloaded: 15.00 B/Total: 30.00 B)\n"
      "Total Progress: 75.0% (45.00 B/60.00 B)\n";
  struct Case {
    const char* name;
    int retryAttempts;
    const char* warning;
  };
  const Case cases[] = {
      {"first attempt: no warning", 0, ""},
      {"third attempt", 2, "⚠️ Download failed 2 times, attempt 3 of 5\n"},
      {"fifth attempt", 4, "⚠️ Download failed 4 times, attempt 5 of 5\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_.str("");
    screen_.downloadStarted(plan);
    screen_.fileStarted(1, FileInfo{"d/c", 30});
    advance(hours(24 * 365));
    screen_.progress(FileProgress{30, c.retryAttempts, 15, 30});
    EXPECT_EQ(out_.str(), header + header + "Progress: [2/2]\nCurrent File: d/c\n" + c.warning +
                              tail);
  }
}

TEST_F(TaskScreenTest, TotalPercentageEdges) {
  struct Case {
    const char* name;
    int64_t completedSize, totalSize, totalDownloaded, transferred, total;
    const char* want;
  };
  const Case cases[] = {
      {"start of the task", 0, 300, 0, 0, 300, "Total Progress: 0.0% (0.00 B/300.00 B)\n"},
      {"rounded to one decimal", 0, 3, 0, 2, 3, "Total Progress: 66.7% (2.00 B/3.00 B)\n"},
      {"object grew after the listing", 0, 100, 0, 150, 150,
       "Total Progress: 150.0% (150.00 B/100.00 B)\n"},
      {"only empty files", 0, 0, 0, 0, 0, "Total Progress: 100.0% (0.00 B/0.00 B)\n"},
      {"large sizes", int64_t{3} << 30, int64_t{1} << 40, int64_t{3} << 30, int64_t{1} << 39,
       int64_t{1} << 40, "Total Progress: 50.1% (515.00 GB/1.00 TB)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_.str("");
    screen_.downloadStarted(TaskPlan{1, 0, 1, c.completedSize, c.totalSize});
    screen_.fileStarted(0, FileInfo{"k", c.total});
    advance(hours(24 * 365));
    screen_.progress(FileProgress{c.totalDownloaded, 0, c.transferred, c.total});
    const std::string text = out_.str();
    EXPECT_TRUE(text.ends_with(c.want)) << text;
  }
}

TEST_F(TaskScreenTest, SpeedIsBytesOverTheTimeSinceTheFileStarted) {
  struct Case {
    const char* name;
    steady_clock::duration elapsed;
    int64_t transferred;
    const char* want;
  };
  const Case cases[] = {
      // 3600 MiB over a little more than an hour: just under 1 MiB per second.
      {"an hour", seconds(3600) + milliseconds(500), int64_t{3600} << 20,
       "Speed: 1023.86 KB/s (Downloaded: 3.52 GB/Total: 4.00 GB)\n"},
      {"fractions of a second count", milliseconds(250), 1000,
       "Speed: 3.91 KB/s (Downloaded: 1000.00 B/Total: 4.00 GB)\n"},
      {"no measurable time", steady_clock::duration::zero(), 1000,
       "Speed: 0.00 B/s (Downloaded: 1000.00 B/Total: 4.00 GB)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_.str("");
    screen_.downloadStarted(TaskPlan{1, 0, 1, 0, int64_t{4} << 30});
    screen_.fileStarted(0, FileInfo{"k", int64_t{4} << 30});
    advance(c.elapsed);
    screen_.progress(FileProgress{0, 0, c.transferred, int64_t{4} << 30});
    EXPECT_NE(out_.str().find(c.want), std::string::npos) << out_.str();
  }
}

TEST_F(TaskScreenTest, SummaryCountsSuccessesAndFailures) {
  struct Case {
    std::vector<std::string> successful;
    std::vector<std::string> failed;
    const char* want;
  };
  const Case cases[] = {
      {{"a", "b", "c"}, {}, "\n📊 Download completed: 3 successful, 0 failed\n"},
      {{"a", "b"}, {"c"}, "\n📊 Download completed: 2 successful, 1 failed\n"},
      {{}, {}, "\n📊 Download completed: 0 successful, 0 failed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    out_.str("");
    storage::DownloadStats stats;
    stats.successful = c.successful;
    for (const std::string& key : c.failed) stats.failed.insert_or_assign(key, Error("x"));
    screen_.summary(stats);
    EXPECT_EQ(out_.str(), c.want);
  }
}

// The notices of renamed and left-out keys come before the download phase,
// whose first screen wipes them: the summary repeats them, the first 20 of
// each with the full count. A rerun reports its own.
TEST_F(TaskScreenTest, SummaryRepeatsRenamedAndLeftOutKeys) {
  const std::string summaryLine = "\n📊 Download completed: 1 successful, 0 failed\n";
  storage::DownloadStats stats;
  stats.successful = {"a"};

  screen_.keyLeftOut("../up", storage::LeftOut::UnsafePath);
  screen_.keyRenamed("a:b.txt", "dl/a%3Ab.txt");
  screen_.downloadStarted(TaskPlan{1, 0, 1, 0, 1});
  out_.str("");
  screen_.summary(stats);
  EXPECT_EQ(out_.str(), summaryLine +
                            "\n1 object key is stored under another name on this system:\n"
                            "  a:b.txt -> dl/a%3Ab.txt\n"
                            "\n1 object key was left out:\n"
                            "  Skipping unsafe object key: ../up\n");

  screen_.restarting();
  for (int i = 0; i < 23; ++i) {
    screen_.keyRenamed("k" + std::to_string(i) + "?", "dl/k" + std::to_string(i) + "%3F");
  }
  screen_.keyLeftOut("x", storage::LeftOut::SameLocalPath);
  screen_.keyLeftOut("X", storage::LeftOut::SameLocalPath);
  out_.str("");
  screen_.summary(stats);
  const std::string text = out_.str();
  EXPECT_NE(text.find("\n23 object keys are stored under another name on this system:\n"
                      "  k0? -> dl/k0%3F\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  k19? -> dl/k19%3F\n  ... and 3 more\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("k20?"), std::string::npos) << text;
  EXPECT_NE(text.find("\n2 object keys were left out:\n"
                      "  Skipping object key with the local path of another: x\n"
                      "  Skipping object key with the local path of another: X\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("../up"), std::string::npos) << text;

  screen_.restarting();
  out_.str("");
  screen_.summary(stats);
  EXPECT_EQ(out_.str(), summaryLine);
}

// A slow transfer: a report every 50 ms, or every 1.5 s on a slower line.
// Every screen shows more than the one before, redraws come at the set pace,
// and the last screen shows the whole file.
TEST_F(TaskScreenTest, SlowTransferRedrawsAtTheSetPace) {
  struct Case {
    const char* name;
    milliseconds every;
    int reports;
    size_t wantScreens;
  };
  const Case cases[] = {
      // 100 reports over 5 s: one screen per 100 ms, and the final one.
      {"a report every 50 ms", milliseconds(50), 100, 51},
      // Reports further apart than the pace: each one is drawn at once.
      {"a report every 1.5 s", milliseconds(1500), 8, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_.str("");
    const int64_t size = 1000 * c.reports;
    screen_.downloadStarted(TaskPlan{1, 0, 1, 0, size});
    const FileInfo slow{"slow.bin", size};
    screen_.fileStarted(0, slow);
    for (int i = 1; i <= c.reports; ++i) {
      advance(c.every);
      screen_.progress(FileProgress{0, 0, 1000 * i, size});
    }
    screen_.fileDone(slow);
    storage::DownloadStats stats;
    screen_.summary(stats);

    const std::vector<std::string> all = screens();
    EXPECT_EQ(all.size(), c.wantScreens);
    ASSERT_FALSE(all.empty());
    // The first report of the file is on screen at once.
    EXPECT_EQ(fileBytes(all.front()), "1000.00 B");
    int64_t previous = 0;
    for (const std::string& s : all) {
      const int64_t shown =
          static_cast<int64_t>(std::strtod(fileBytes(s).c_str(), nullptr) *
                               (fileBytes(s).ends_with("KB") ? 1024 : 1));
      EXPECT_GT(shown, previous) << s;
      previous = shown;
    }
    EXPECT_NE(all.back().find("Total Progress: 100.0%"), std::string::npos) << all.back();
    // The summary follows the final screen.
    EXPECT_TRUE(out_.str().ends_with("Total Progress: 100.0% (" + formatFileSize(size) + "/" +
                                     formatFileSize(size) + ")\n" +
                                     "\n📊 Download completed: 0 successful, 0 failed\n"));
  }
}

// Reports far faster than the pace, on one large file or on many small files:
// at most one redraw per kMinRedrawGap, and each small file's screen, when
// drawn, names it and shows it whole.
TEST_F(TaskScreenTest, BurstsOfReportsAreFolded) {
  constexpr int kReports = 10000;
  // One second of reports: 10 redraws at most, plus the one before the summary.
  constexpr size_t kMost = 10 + 1;
  {
    SCOPED_TRACE("one file, 10000 reports in a second");
    out_.str("");
    screen_.downloadStarted(TaskPlan{1, 0, 1, 0, kReports});
    const FileInfo big{"big", kReports};
    screen_.fileStarted(0, big);
    for (int i = 1; i <= kReports; ++i) {
      screen_.progress(FileProgress{0, 0, i, kReports});
      advance(std::chrono::microseconds(100));
    }
    screen_.fileDone(big);
    screen_.summary(storage::DownloadStats{});
    EXPECT_LE(screens().size(), kMost);
    EXPECT_GE(screens().size(), kMost - 1);
    EXPECT_NE(screens().back().find("(Downloaded: 9.77 KB/Total: 9.77 KB)"), std::string::npos);
  }
  {
    SCOPED_TRACE("10000 small files in a second");
    out_.str("");
    screen_.downloadStarted(TaskPlan{kReports, 0, kReports, 0, kReports});
    for (int i = 0; i < kReports; ++i) {
      const FileInfo file{"f" + std::to_string(i), 1};
      screen_.fileStarted(static_cast<size_t>(i), file);
      screen_.progress(FileProgress{i, 0, 1, 1});
      screen_.fileDone(file);
      advance(std::chrono::microseconds(100));
    }
    screen_.summary(storage::DownloadStats{});
    const std::vector<std::string> all = screens();
    EXPECT_LE(all.size(), kMost);
    EXPECT_GE(all.size(), kMost - 1);
    for (const std::string& s : all) {
      const size_t at = s.find("Progress: [") + 11;
      const int position = std::atoi(s.c_str() + at);
      EXPECT_NE(s.find("Current File: f" + std::to_string(position - 1) + "\n"), std::string::npos)
          << s;
      EXPECT_NE(s.find("(Downloaded: 1.00 B/Total: 1.00 B)"), std::string::npos) << s;
    }
    EXPECT_NE(all.back().find("Progress: [10000/10000]"), std::string::npos) << all.back();
  }
}

// A file drawn part way whose last bytes arrive between redraws is shown whole
// before the next file's screen, at the pace, not as an extra redraw.
TEST_F(TaskScreenTest, AFileDrawnPartWayEndsOnItsFullSize) {
  screen_.downloadStarted(TaskPlan{2, 0, 2, 0, 200});
  const FileInfo a{"a", 100};
  screen_.fileStarted(0, a);
  screen_.progress(FileProgress{0, 0, 50, 100});  // drawn
  advance(milliseconds(10));
  screen_.progress(FileProgress{0, 0, 100, 100});  // folded
  screen_.fileDone(a);
  advance(milliseconds(10));
  screen_.fileStarted(1, FileInfo{"b", 100});
  screen_.progress(FileProgress{100, 0, 10, 100});  // folded
  ASSERT_EQ(screens().size(), 1u);
  advance(milliseconds(100));
  screen_.progress(FileProgress{100, 0, 20, 100});  // due: the owed screen of "a"
  ASSERT_EQ(screens().size(), 2u);
  EXPECT_NE(screens()[1].find("Current File: a\n"), std::string::npos) << screens()[1];
  EXPECT_NE(screens()[1].find("Total Progress: 50.0% (100.00 B/200.00 B)"), std::string::npos);
  advance(milliseconds(100));
  screen_.progress(FileProgress{100, 0, 30, 100});
  ASSERT_EQ(screens().size(), 3u);
  EXPECT_NE(screens()[2].find("Current File: b\n"), std::string::npos);
  EXPECT_NE(screens()[2].find("(Downloaded: 30.00 B/Total: 100.00 B)"), std::string::npos);
}

// Lines of text follow the newest screen: the folded report is drawn first.
TEST_F(TaskScreenTest, TextFollowsTheNewestScreen) {
  const FileInfo file{"k", 100};
  screen_.downloadStarted(TaskPlan{1, 0, 1, 0, 100});
  screen_.fileStarted(0, file);
  screen_.progress(FileProgress{0, 0, 10, 100});
  screen_.progress(FileProgress{0, 0, 40, 100});  // folded
  screen_.retryPause(file, 2, 5, seconds(1));
  EXPECT_TRUE(out_.str().ends_with("(Downloaded: 40.00 B/Total: 100.00 B)\n"
                                   "Total Progress: 40.0% (40.00 B/100.00 B)\n"
                                   "\nRetrying download for k (Attempt 2 of 5)...\n"
                                   "Waiting 1s before next attempt...\n"))
      << out_.str();
}

// Three files in flight: each screen's position is that of the file it names,
// not that of the file started last.
TEST_F(TaskScreenTest, ThePositionIsThatOfTheFileShown) {
  screen_.downloadStarted(TaskPlan{3, 0, 3, 0, 300});
  const FileInfo files[] = {{"c/a.txt", 100}, {"c/b.txt", 100}, {"c/c.txt", 100}};
  for (size_t i = 0; i < 3; ++i) screen_.fileStarted(i, files[i]);
  const struct {
    size_t file;
    const char* want;
  } reports[] = {
      {0, "Progress: [1/3]\nCurrent File: c/a.txt\n"},
      {2, "Progress: [3/3]\nCurrent File: c/c.txt\n"},
      {1, "Progress: [2/3]\nCurrent File: c/b.txt\n"},
  };
  for (const auto& r : reports) {
    advance(seconds(1));
    FileProgress report{0, 0, 50, 100};
    report.file = &files[r.file];
    screen_.progress(report);
    ASSERT_FALSE(screens().empty());
    EXPECT_NE(screens().back().find(r.want), std::string::npos) << screens().back();
  }
}

// Files in flight together: the newest report counted the others' bytes as
// far as they had come. Once every file is done, the last screen before the
// summary shows the whole task; a run with a failure ends as it was drawn.
TEST_F(TaskScreenTest, ARunWithEveryFileDoneEndsOnTheWholeTask) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "a file failed" : "every file done");
    out_.str("");
    screen_.downloadStarted(TaskPlan{3, 1, 2, 50, 200});
    const FileInfo a{"a", 100};
    const FileInfo b{"b", 100};
    screen_.fileStarted(0, a);
    screen_.fileStarted(1, b);
    FileProgress fromB{50, 0, 100, 100};  // a not yet counted
    fromB.file = &b;
    FileProgress fromA{50, 0, 100, 100};  // b's bytes not yet counted either
    fromA.file = &a;
    screen_.progress(fromB);
    screen_.fileDone(b);
    advance(seconds(1));
    screen_.progress(fromA);
    storage::DownloadStats stats;
    stats.successful = {"b"};
    if (fails) {
      screen_.fileFailed(a, 5, Error("x"));
      stats.failed.insert_or_assign("a", Error("x"));
    } else {
      screen_.fileDone(a);
      stats.successful.push_back("a");
    }
    screen_.summary(stats);
    ASSERT_FALSE(screens().empty());
    const std::string last = screens().back();
    if (fails) {
      EXPECT_NE(last.find("Total Progress: 60.0%"), std::string::npos) << last;
    } else {
      EXPECT_NE(last.find("Total Progress: 100.0% (250.00 B/250.00 B)"), std::string::npos)
          << last;
    }
  }
}

// A file given up while the run goes on: its folded report is never drawn, so
// the screen after it shows a file still in flight.
TEST_F(TaskScreenTest, AFileGivenUpIsNotDrawnAgain) {
  screen_.downloadStarted(TaskPlan{2, 0, 2, 0, 200});
  const FileInfo a{"a", 100};
  const FileInfo b{"b", 100};
  screen_.fileStarted(0, a);
  screen_.fileStarted(1, b);
  FileProgress fromA{0, 0, 10, 100};
  fromA.file = &a;
  screen_.progress(fromA);
  fromA.transferred = 60;
  screen_.progress(fromA);  // folded
  screen_.fileGaveUp(a);
  screen_.retryPause(b, 2, 5, seconds(1));
  ASSERT_EQ(screens().size(), 1u) << out_.str();
  advance(seconds(1));
  FileProgress fromB{0, 0, 30, 100};
  fromB.file = &b;
  screen_.progress(fromB);
  ASSERT_EQ(screens().size(), 2u);
  EXPECT_NE(screens().back().find("Progress: [2/2]\nCurrent File: b\n"), std::string::npos)
      << screens().back();
}

// The archived notice after the statistics, and the line under the failure of
// an object that is still archived: in the user's language, decided by the
// error's kind, never by its words.
TEST_F(TaskScreenTest, ArchivedObjectsAreExplainedInTheUsersLanguage) {
  struct Case {
    const char* language;
    ErrorKind kind;
    const char* notice;
    const char* note;  // "" when the failure line stands alone
  };
  const Case cases[] = {
      {"en", ErrorKind::Archived,
       "Archived: 2 of the files to download are in an archive storage class and cannot be "
       "downloaded until the data's provider restores them; each is tried once and named at the "
       "end while it is not restored\n",
       "d/x is archived: the data's provider must restore it before it can be downloaded\n"},
      {"zh", ErrorKind::Archived,
       "已归档：待下载文件中有 2 个处于归档存储类型，需由数据提供方解冻（恢复）后才能下载；"
       "每个文件只尝试一次，尚未解冻的将在最后列出\n",
       "d/x 已归档：需由数据提供方解冻（恢复）后才能下载\n"},
      {"en", ErrorKind::Permanent, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    i18n::SetLanguage(c.language);
    out_.str("");
    if (c.notice != nullptr) {
      screen_.archivedPending(2);
      EXPECT_EQ(out_.str(), c.notice);
      out_.str("");
    }
    const Error err("oss: service error: status 403, InvalidObjectState: frozen", c.kind);
    screen_.fileFailed(FileInfo{"d/x", 5}, 1, err);
    EXPECT_EQ(out_.str(), "\n❌ Failed to download d/x after 1 attempts: " + err.message() + "\n" +
                              c.note);
  }
  i18n::SetLanguage("en");
}

}  // namespace
}  // namespace varnok::console
