// What a pull records of its task, and the report it writes.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pull_log.h"
#include "pull_report.h"

namespace varnok {
namespace {

using storage::FileInfo;

// Takes every event and remembers the ones a test asks about.
class Events final : public storage::DownloadObserver {
 public:
  void keyLeftOut(const std::string&, storage::LeftOut) override {}
  void nothingListed() override {}
  void sizingStarted() override {}
  void fileSkipped(const FileInfo&) override {}
  void fileDamaged(const FileInfo& file) override { damaged.push_back(file.Key); }
  void planReady(const storage::TaskPlan&) override {}
  void downloadStarted(const storage::TaskPlan&) override {}
  void fileStarted(size_t, const FileInfo&) override {}
  void progress(const storage::FileProgress&) override {}
  void fileDone(const FileInfo& file) override { done.push_back(file.Key); }
  void retryPause(const FileInfo&, int, int, std::chrono::seconds) override {}
  void fileGaveUp(const FileInfo& file) override { gaveUp.push_back(file.Key); }
  void fileFailed(const FileInfo&, int, const Error&) override {}
  bool askRestart() override {
    ++asked;
    return true;
  }
  void summary(const storage::DownloadStats&) override {}
  void restarting() override {}
  void interrupted() override {}

  std::vector<std::string> done;
  std::vector<std::string> damaged;
  // A progress screen takes a file that gave up out of the files in flight.
  std::vector<std::string> gaveUp;
  int asked = 0;
};

// Three passes as the task runs them when one file keeps failing and
// another fails once: each file counts once, by its last outcome.
TEST(PullRecord, CountsEachFileByItsLastOutcomeAndAnswersTwoMorePasses) {
  Events display;
  PullRecord record(display);
  const FileInfo kept{"data/kept.csv", 10};
  const FileInfo stale{"data/stale.csv", 20};
  const FileInfo flaky{"data/flaky.bin", 300};
  const FileInfo refused{"data/refused.bin", 4000};
  const FileInfo full{"data/full.bin", 50000};
  const FileInfo damaged{"data/damaged.csv", 7};

  // Pass 1: one present, one stale copy fetched again, two fail.
  record.keyLeftOut("data/../x", storage::LeftOut::UnsafePath);
  record.sizingStarted();
  record.fileSkipped(kept);
  record.fileStale(stale);
  record.fileDamaged(damaged);
  record.fileStarted(0, stale);
  record.fileDone(stale);
  record.fileStarted(3, damaged);
  record.fileDone(damaged);
  record.fileStarted(1, flaky);
  record.fileFailed(flaky, 5, Error("reset", ErrorKind::Transient));
  record.fileStarted(2, refused);
  record.fileFailed(refused, 1, Error("AccessDenied"));
  EXPECT_TRUE(record.askRestart());
  record.restarting();
  // Pass 2: what arrived is skipped now; flaky arrives, refused fails again.
  record.keyLeftOut("data/../x", storage::LeftOut::UnsafePath);
  record.sizingStarted();
  record.fileSkipped(kept);
  record.fileSkipped(stale);
  record.fileStarted(0, flaky);
  record.fileDone(flaky);
  record.fileStarted(1, refused);
  record.fileFailed(refused, 1, Error("AccessDenied"));
  EXPECT_TRUE(record.askRestart());
  EXPECT_FALSE(record.gaveUp());
  // Pass 3: and a disk that filled meanwhile.
  record.sizingStarted();
  record.fileStarted(0, refused);
  record.fileFailed(refused, 1, Error("AccessDenied"));
  record.fileStarted(1, full);
  record.fileFailed(full, 1, Error("no space left on device", ErrorKind::LocalIO));
  EXPECT_FALSE(record.askRestart());
  EXPECT_TRUE(record.gaveUp());

  EXPECT_EQ(display.asked, 0) << "the restart question never reaches the display";
  EXPECT_EQ(display.done,
            (std::vector<std::string>{"data/stale.csv", "data/damaged.csv", "data/flaky.bin"}));
  EXPECT_EQ(display.damaged, std::vector<std::string>{"data/damaged.csv"});
  const PullTotals t = record.totals();
  EXPECT_EQ(t.passes, 3);
  EXPECT_EQ(t.skipped.files, 1);
  EXPECT_EQ(t.skipped.bytes, 10);
  EXPECT_EQ(t.fetched.files, 3);
  EXPECT_EQ(t.fetched.bytes, 327);
  EXPECT_EQ(t.stale.files, 1);
  EXPECT_EQ(t.stale.bytes, 20);
  EXPECT_EQ(t.repaired.files, 1);
  EXPECT_EQ(t.repaired.bytes, 7);
  EXPECT_EQ(t.leftOut, std::vector<std::string>{"data/../x"});
  EXPECT_EQ(t.failed.files, 2);
  EXPECT_EQ(t.failed.bytes, 54000);
  ASSERT_EQ(t.failures.size(), 2u);
  EXPECT_EQ(t.failures[0].key, "data/full.bin");
  EXPECT_EQ(t.failures[0].kind, ErrorKind::LocalIO);
  EXPECT_EQ(t.failures[1].key, "data/refused.bin");
  EXPECT_EQ(t.failures[1].error, "AccessDenied");
  EXPECT_EQ(t.failures[1].kind, ErrorKind::Permanent);
}

// The files a task's last pass never started, or never saw end, still count:
// as failed, with their earlier failure when they had one, else with why the
// pass left them, so that the counts add up to every listed file.
TEST(PullRecord, FilesTheLastPassLeftCountAsFailedWithTheReason) {
  enum class End { SharedTransient, SharedLocal, Interrupted, SetupFailed };
  struct Case {
    const char* name;
    End end;
    int passes;
    const char* notStarted;  // the text of a file never started
    const char* inFlight;    // of one started and never ended; null: none such
  };
  const Case cases[] = {
      {"three in a row found no service", End::SharedTransient, 3,
       "not started: the run stopped after repeated failures of the network or the service (no "
       "answer after every attempt)",
       nullptr},
      {"three in a row met a refusing disk", End::SharedLocal, 3,
       "not started: the run stopped after repeated failures of the local disk", nullptr},
      {"an interrupt", End::Interrupted, 1, "not started: the run was interrupted",
       "not fetched: the run was interrupted"},
      {"a folder that cannot be made", End::SetupFailed, 1,
       "not started: the run ended before its turn",
       "not fetched: the run ended before this file did"},
  };
  // u cannot be stored at all (it fails at once and says nothing of the
  // others); a, b, c are in flight when the pass ends; d arrives; e is
  // archived and started only in the first pass; f never starts.
  const FileInfo u{"d/u", 1}, a{"d/a", 10}, b{"d/b", 20}, c{"d/c", 30}, d{"d/d", 40},
      e{"d/e", 50}, f{"d/f", 60};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Events display;
    PullRecord record(display);
    const bool shared = tc.end == End::SharedTransient || tc.end == End::SharedLocal;
    const ErrorKind kind = tc.end == End::SharedLocal ? ErrorKind::LocalIO : ErrorKind::Transient;
    for (int pass = 1; pass <= tc.passes; ++pass) {
      record.sizingStarted();
      for (const FileInfo* p : {&u, &a, &b, &c, &d, &e, &f}) {
        if (pass > 1 && p == &d) {
          record.fileSkipped(d);
        } else {
          record.filePending(*p);
        }
      }
      record.fileStarted(0, u);
      record.fileFailed(u, 1, Error("d/u: the name is too long", ErrorKind::LocalIO));
      for (const FileInfo* p : {&a, &b, &c}) record.fileStarted(1, *p);
      if (pass == 1) {
        record.fileStarted(4, d);
        record.fileDone(d);
      }
      if (tc.end == End::Interrupted) record.interrupted();
      if (!shared) break;
      if (pass == 1) {
        record.fileStarted(5, e);
        record.fileGaveUp(e);
      }
      for (const FileInfo* p : {&a, &b, &c}) record.fileGaveUp(*p);
      if (pass == 1) record.fileFailed(e, 1, Error("InvalidObjectState", ErrorKind::Archived));
      for (const FileInfo* p : {&a, &b, &c}) record.fileFailed(*p, 5, Error("down", kind));
      if (record.askRestart()) record.restarting();
    }

    EXPECT_EQ(display.gaveUp.size(), shared ? 3u * tc.passes + 1 : 0u);
    const PullTotals t = record.totals();
    EXPECT_EQ(t.passes, tc.passes);
    EXPECT_EQ(t.fetched.files, 1);
    EXPECT_EQ(t.failed.files, 6) << "every listed file counts";
    EXPECT_EQ(t.failed.bytes, 1 + 10 + 20 + 30 + 50 + 60);
    std::map<std::string, PullFailure> byKey;
    for (const PullFailure& failure : t.failures) byKey.emplace(failure.key, failure);
    ASSERT_EQ(byKey.size(), 6u);
    EXPECT_EQ(byKey["d/u"].kind, ErrorKind::LocalIO);
    EXPECT_EQ(byKey["d/f"].kind, std::nullopt);
    EXPECT_EQ(byKey["d/f"].error, tc.notStarted);
    for (const char* key : {"d/a", "d/b", "d/c"}) {
      EXPECT_EQ(byKey[key].kind, shared ? std::optional(kind) : ErrorKind::Cancelled) << key;
      EXPECT_EQ(byKey[key].error, shared ? "down" : tc.inFlight) << key;
    }
    if (shared) {
      // Not started in the last passes, it keeps the failure it had.
      EXPECT_EQ(byKey["d/e"].kind, ErrorKind::Archived);
      EXPECT_EQ(t.archived, 1u);
    } else {
      EXPECT_EQ(byKey["d/e"].error, tc.notStarted);
      EXPECT_EQ(t.archived, 0u);
    }
  }
}

TEST(PullReport, ReadsBackWithEveryFieldAndSurvivesKeysThatAreNotText) {
  PullReport report;
  report.version = "2.1.0";
  report.started = "2025-03-01T09:30:05+08:00";
  report.ended = "2025-03-01T09:31:00+08:00";
  report.location = "oss://deliveries/data/";
  report.entry = "sub/";
  report.folder = "D:\\data \"x\"";
  report.totals.fetched = {2, 320};
  report.totals.skipped = {1, 10};
  report.totals.stale = {1, 20};
  report.totals.repaired = {1, 300};
  report.totals.leftOut = {"data/\xff.bin"};
  report.totals.failed = {3, 4007};
  report.totals.failures = {
      {"data/cold.bin", "InvalidObjectState", ErrorKind::Archived},
      {"data/later.bin", "not started: the run stopped", std::nullopt},
      {"data/refused.bin", "AccessDenied: \"no\"\n", ErrorKind::Permanent}};
  report.totals.archived = 1;
  report.totals.passes = 3;
  report.exitStatus = 1;

  const auto doc = nlohmann::json::parse(encodePullReport(report), nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << encodePullReport(report);
  EXPECT_EQ(doc["version"], "2.1.0");
  EXPECT_EQ(doc["started"], report.started);
  EXPECT_EQ(doc["ended"], report.ended);
  EXPECT_EQ(doc["location"], report.location);
  EXPECT_EQ(doc["entry"], "sub/");
  EXPECT_EQ(doc["folder"], report.folder);
  EXPECT_EQ(doc["passes"], 3);
  EXPECT_EQ(doc["fetched"], nlohmann::json({{"files", 2}, {"bytes", 320}}));
  EXPECT_EQ(doc["skipped"], nlohmann::json({{"files", 1}, {"bytes", 10}}));
  EXPECT_EQ(doc["stale"], nlohmann::json({{"files", 1}, {"bytes", 20}}));
  EXPECT_EQ(doc["repaired"], nlohmann::json({{"files", 1}, {"bytes", 300}}));
  EXPECT_EQ(doc["left_out"]["files"], 1);
  EXPECT_EQ(doc["left_out"]["keys"][0], "data/\xef\xbf\xbd.bin");
  EXPECT_EQ(doc["failed"]["files"], 3);
  EXPECT_EQ(doc["failed"]["bytes"], 4007);
  EXPECT_EQ(doc["failed"]["archived"], 1);
  EXPECT_EQ(doc["failed"]["list"],
            nlohmann::json::parse(R"([
              {"key": "data/cold.bin", "kind": "archived", "error": "InvalidObjectState"},
              {"key": "data/later.bin", "kind": "not_started",
               "error": "not started: the run stopped"},
              {"key": "data/refused.bin", "kind": "permanent", "error": "AccessDenied: \"no\"\n"}
            ])"));
  EXPECT_EQ(doc["exit_status"], 1);
  EXPECT_TRUE(doc["error"].is_null());

  report.entry.reset();
  report.error = "Failed to list directories: ...";
  const auto early = nlohmann::json::parse(encodePullReport(report));
  EXPECT_TRUE(early["entry"].is_null());
  EXPECT_EQ(early["error"], "Failed to list directories: ...");
}

}  // namespace
}  // namespace varnok
