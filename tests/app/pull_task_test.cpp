// What a pull records and logs of the real download task, against the
// emulator; the task's pauses between attempts are recorded, not waited for.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "pull_log.h"
#include "pull_report.h"
#include "storage/storage_fixture.h"

namespace varnok {
namespace {

// Text that runs `onLine` with the text so far after each line, as the log
// flushes every line.
class WatchedText final : public std::stringbuf {
 public:
  explicit WatchedText(std::function<void(const std::string&)> onLine)
      : onLine_(std::move(onLine)) {}

 protected:
  int sync() override {
    onLine_(str());
    return 0;
  }

 private:
  std::function<void(const std::string&)> onLine_;
};

class PullTaskTest : public storage::StorageTest {};

// A service that answers nothing but 503 stops the task's first pass after
// three files in a row ran out of attempts: the others never start. The next
// pass takes them up, and when the service has come back meanwhile it fetches
// every one; when it has not, the report still counts every listed file.
TEST_F(PullTaskTest, APassStoppedByFailuresInARowLeadsToTheNextOne) {
  constexpr int kFiles = 12;
  struct Case {
    const char* name;
    bool serviceReturns;  // before the second pass
  };
  int folder = 0;
  for (const Case& c : {Case{"the service returns", true}, Case{"the service stays busy", false}}) {
    SCOPED_TRACE(c.name);
    const std::string prefix = fmt::format("case{}/", ++folder);
    std::filesystem::remove_all(downloadDir());
    emulator_->clearFaults();
    for (int i = 0; i < kFiles; ++i) {
      const std::string key = fmt::format("{}f{:02}", prefix, i);
      put(key, "content " + key);
      oss_emulator::Fault busy;
      busy.key = key;
      busy.errorStatus = 503;
      busy.errorCount = 1000000;
      emulator_->setFault(busy);
    }
    WatchedText text([&](const std::string& lines) {
      if (c.serviceReturns && lines.ends_with(" again in pass 2\n")) emulator_->clearFaults();
    });
    std::ostream out(&text);
    LogWriter log(out);
    LogLines lines(log);
    PullRecord record(lines);

    const Result<void> done =
        connection_->downloadFiles(CancelContext::never(), prefix, downloadFolder_, record);
    const PullTotals t = record.totals();
    const std::string logged = text.str();
    EXPECT_EQ(t.fetched.files + t.failed.files, kFiles) << logged;
    // Three in a row stop it; up to two more started meanwhile end too.
    const std::string firstEnd = " Pass 1 ended: 0 fetched, ";
    const size_t at = logged.find(firstEnd);
    ASSERT_NE(at, std::string::npos) << logged;
    int failed = 0;
    int unstarted = 0;
    ASSERT_EQ(std::sscanf(logged.c_str() + at + firstEnd.size(), "%d failed, %d not started",
                          &failed, &unstarted),
              2)
        << logged;
    EXPECT_GE(failed, 3);
    EXPECT_LE(failed, 5);
    EXPECT_EQ(failed + unstarted, kFiles);
    if (c.serviceReturns) {
      ASSERT_TRUE(done.has_value()) << done.error().message() << "\n" << logged;
      EXPECT_EQ(t.passes, 2);
      EXPECT_EQ(t.fetched.files, kFiles);
      EXPECT_EQ(localFiles().size(), static_cast<size_t>(kFiles));
      continue;
    }
    EXPECT_FALSE(done.has_value());
    EXPECT_TRUE(record.gaveUp());
    EXPECT_EQ(t.passes, 3);
    ASSERT_EQ(t.failures.size(), static_cast<size_t>(kFiles));
    int transient = 0;
    for (const PullFailure& f : t.failures) {
      SCOPED_TRACE(f.key);
      if (f.kind == ErrorKind::Transient) {
        ++transient;
        continue;
      }
      EXPECT_EQ(f.kind, std::nullopt);
      EXPECT_EQ(f.error,
                "not started: the run stopped after repeated failures of the network or the "
                "service (no answer after every attempt)");
    }
    EXPECT_GE(transient, 3);
    EXPECT_TRUE(localFiles().empty());
  }
}

}  // namespace
}  // namespace varnok
