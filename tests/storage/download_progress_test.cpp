// The download task's progress as its observer sees it, against the emulator:
// bytes count as they arrive, a re-requested range counts once, and the
// screen moves during a slow transfer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "console/task_screen.h"
#include "oss/file_downloader.h"
#include "storage/connection.h"
#include "storage/download_observer.h"
#include "storage/storage_fixture.h"

namespace varnok::storage {
namespace {

// Passes every event on to a task screen that writes into a string and whose
// clock moves 50 ms at each reading, and keeps the progress reports.
class RecordingScreen final : public DownloadObserver {
 public:
  RecordingScreen() : screen_(nullptr, out_, [this] { return now_ += kStep; }) {}

  void keyLeftOut(const std::string& key, LeftOut why) override { screen_.keyLeftOut(key, why); }
  void nothingListed() override { screen_.nothingListed(); }
  void sizingStarted() override { screen_.sizingStarted(); }
  void fileSkipped(const FileInfo& file) override { screen_.fileSkipped(file); }
  void planReady(const TaskPlan& plan) override { screen_.planReady(plan); }
  void downloadStarted(const TaskPlan& plan) override { screen_.downloadStarted(plan); }
  void fileStarted(size_t position, const FileInfo& file) override {
    screen_.fileStarted(position, file);
    log("start " + file.Key);
  }
  void progress(const FileProgress& report) override {
    {
      std::scoped_lock lock(mu_);
      reports_.push_back(report);
      reports_.back().file = nullptr;  // valid for the call only
    }
    screen_.progress(report);
  }
  void fileDone(const FileInfo& file) override {
    screen_.fileDone(file);
    log("done " + file.Key);
  }
  void retryPause(const FileInfo& file, int attempt, int maxAttempts,
                  std::chrono::seconds pause) override {
    screen_.retryPause(file, attempt, maxAttempts, pause);
  }
  void fileFailed(const FileInfo& file, int attempts, const Error& err) override {
    screen_.fileFailed(file, attempts, err);
    log("failed " + file.Key);
  }
  bool askRestart() override { return screen_.askRestart(); }
  void summary(const DownloadStats& stats) override { screen_.summary(stats); }
  void restarting() override { screen_.restarting(); }
  void interrupted() override { screen_.interrupted(); }

  // The starts and ends of files, in the order the observer saw them.
  std::vector<std::string> events() const {
    std::scoped_lock lock(mu_);
    return events_;
  }
  // Waits until `count` files are done, for at most 10 s; whether they are.
  bool waitForDone(size_t count) {
    std::unique_lock lock(mu_);
    return doneChanged_.wait_for(lock, std::chrono::seconds(10), [&] { return done_ >= count; });
  }
  // The most files in flight at once.
  int peakInFlight() const {
    int inFlight = 0;
    int peak = 0;
    for (const std::string& e : events()) {
      inFlight += e.starts_with("start ") ? 1 : -1;
      peak = std::max(peak, inFlight);
    }
    return peak;
  }

  std::vector<FileProgress> reports() const {
    std::scoped_lock lock(mu_);
    return reports_;
  }
  // The file bytes ("Downloaded" of the speed line) of each progress screen.
  std::vector<std::string> screenBytes() const {
    std::vector<std::string> found;
    const std::string text = out_.str();
    const std::string lead = "(Downloaded: ";
    for (size_t at = text.find("Speed: "); at != std::string::npos;
         at = text.find("Speed: ", at + 1)) {
      size_t from = text.find(lead, at) + lead.size();
      found.push_back(text.substr(from, text.find('/', from) - from));
    }
    return found;
  }
  // The share of the task ("Total Progress") of each progress screen, as shown.
  std::vector<std::string> screenShares() const {
    std::vector<std::string> found;
    const std::string text = out_.str();
    const std::string lead = "Total Progress: ";
    for (size_t at = text.find(lead); at != std::string::npos; at = text.find(lead, at + 1)) {
      const size_t from = at + lead.size();
      found.push_back(text.substr(from, text.find(' ', from) - from));
    }
    return found;
  }

 private:
  static constexpr std::chrono::milliseconds kStep{50};
  std::ostringstream out_;
  std::chrono::steady_clock::time_point now_;  // read only under the screen's lock
  console::TaskScreen screen_;
  mutable std::mutex mu_;
  void log(const std::string& event) {
    std::scoped_lock lock(mu_);
    events_.push_back(event);
    if (event.starts_with("done ")) ++done_;
    doneChanged_.notify_all();
  }

  std::vector<FileProgress> reports_;  // guarded by mu_
  std::vector<std::string> events_;    // guarded by mu_
  size_t done_ = 0;                    // guarded by mu_
  std::condition_variable doneChanged_;
};

class DownloadProgressTest : public StorageTest {
 protected:
  Result<void> downloadWith(RecordingScreen& observer, const std::string& prefix) {
    return connection_->downloadFiles(CancelContext::never(), prefix, downloadFolder_, observer);
  }
  // Puts an object whose next `count` answers break after `after` body bytes.
  void putBreaking(const std::string& key, const std::string& content, int64_t after, int count) {
    put(key, content);
    oss_emulator::Fault fault;
    fault.key = key;
    fault.dropAfterBytes = after;
    fault.dropCount = count;
    emulator_->setFault(fault);
  }
};

// Broken answers are asked for again from the byte where they broke: the
// count of the file's bytes grows to its size exactly, never beyond.
TEST_F(DownloadProgressTest, AReRequestedRangeCountsOnce) {
  const int64_t size = 300 * 1024;
  const std::string content = randomBytes(size, 61);
  putBreaking("d/broken.bin", content, 100 * 1024, 2);

  RecordingScreen observer;
  auto result = downloadWith(observer, "d/");
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(readAll(local("broken.bin")), content);
  EXPECT_GE(requestPauses_.size(), 2u) << "the answers did not break";

  const std::vector<FileProgress> reports = observer.reports();
  ASSERT_GT(reports.size(), 1u) << "bytes were not reported as they arrived";
  int64_t previous = 0;
  for (const FileProgress& r : reports) {
    EXPECT_GT(r.transferred, previous);
    EXPECT_LE(r.transferred, size);
    EXPECT_EQ(r.total, size);
    previous = r.transferred;
  }
  EXPECT_EQ(reports.back().transferred, size);
  EXPECT_EQ(observer.screenBytes().back(), "300.00 KB");
}

// An attempt at a file that wrote part of it and failed counts for nothing
// once the next attempt starts the file over: no screen shows more than the
// whole task, and the last one shows all of it. Every request of the first
// attempt breaks after 25 KB, so it fails with 100 KB of the file written.
TEST_F(DownloadProgressTest, AFailedAttemptsBytesAreNotCountedAgain) {
  constexpr int kPerAttempt = oss::FileDownloader::kPartRetry.maxAttempts;
  const int64_t size = 250 * 1024;
  const std::string content = randomBytes(size, 63);
  putBreaking("d/retried.bin", content, 25 * 1024, kPerAttempt);

  RecordingScreen observer;
  auto result = downloadWith(observer, "d/");
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(readAll(local("retried.bin")), content);
  EXPECT_EQ(pauses_, (std::vector<int64_t>{1})) << "the first attempt did not fail";

  const std::vector<std::string> shares = observer.screenShares();
  ASSERT_FALSE(shares.empty());
  for (const std::string& share : shares) {
    EXPECT_LE(std::strtod(share.c_str(), nullptr), 100.0) << share;
  }
  EXPECT_EQ(shares.back(), "100.0%");
  EXPECT_EQ(observer.screenBytes().back(), "250.00 KB");
}

// A throttled object: the screen shows the file from its first bytes and
// grows while they arrive, ending on the full size.
TEST_F(DownloadProgressTest, ASlowTransferShowsAGrowingScreen) {
  const int64_t size = 200 * 1024;
  put("d/slow.bin", randomBytes(size, 62));
  oss_emulator::Fault fault;
  fault.key = "d/slow.bin";
  // A second, in pieces of 10 KB: wine's WinHTTP completes a read only once
  // it is full, and sizes its reads to a quarter of a second of data.
  fault.throttleBytesPerSecond = 200 * 1024;
  emulator_->setFault(fault);

  RecordingScreen observer;
  auto result = downloadWith(observer, "d/");
  ASSERT_TRUE(result.has_value()) << result.error().message();

  const std::vector<std::string> shown = observer.screenBytes();
  ASSERT_GE(shown.size(), 3u) << "the screen did not move during the transfer";
  double previous = -1;
  for (const std::string& bytes : shown) {
    const double kb = std::strtod(bytes.c_str(), nullptr) / (bytes.ends_with(" KB") ? 1 : 1024);
    EXPECT_GT(kb, previous) << bytes;
    previous = kb;
  }
  EXPECT_EQ(shown.back(), "200.00 KB");
  // Paced: never more screens than reports, and with the clock moving 50 ms
  // per reading, at most about one screen per two reports.
  EXPECT_LE(shown.size(), observer.reports().size() / 2 + 2);
}

// Objects that fit in one request start three at once on a short link,
// never more; every file's first answer is a 503, which halves them: the
// retry pauses never come more than three together, and every file arrives.
TEST_F(DownloadProgressTest, SmallFilesStartThreeAtOnceAndABusyServiceHalvesThem) {
  for (const char* key : {"d/1", "d/2", "d/3", "d/4", "d/5", "d/6", "d/7"}) {
    put(key, key);
    oss_emulator::Fault fault;
    fault.key = key;
    fault.errorStatus = 503;
    fault.errorCount = 1;
    emulator_->setFault(fault);
  }
  std::mutex gateMu;
  int pausing = 0;
  int peak = 0;
  onRequestPause_ = [&] {
    {
      std::scoped_lock lock(gateMu);
      peak = std::max(peak, ++pausing);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::scoped_lock lock(gateMu);
    --pausing;
  };

  RecordingScreen observer;
  auto result = downloadWith(observer, "d/");
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_GE(peak, 1);
  EXPECT_LE(peak, 3);
  EXPECT_LE(observer.peakInFlight(), 3);
  EXPECT_EQ(localFiles(), (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7"}));
  EXPECT_EQ(connection_->stats->successful.size(), 7u);
}

// The summary's record lists files in the order they completed: the first
// file is held in its retry pause until the two after it are done. Its answer
// breaks only after a while: a failed request lowers the files in flight to
// one, so the two after it must have started by then.
TEST_F(DownloadProgressTest, FilesCountInTheOrderTheyComplete) {
  put("d/a", std::string(4000, 'a'));
  for (const char* key : {"d/b", "d/c"}) put(key, key);
  oss_emulator::Fault fault;
  fault.key = "d/a";
  fault.throttleBytesPerSecond = 10000;
  fault.throttleCount = 1;
  fault.dropAfterBytes = 2000;
  fault.dropCount = 1;
  emulator_->setFault(fault);
  RecordingScreen observer;
  bool othersDone = false;
  onRequestPause_ = [&] { othersDone = observer.waitForDone(2); };

  auto result = downloadWith(observer, "d/");
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(othersDone);
  const std::vector<std::string> done = connection_->stats->successful;
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done.back(), "d/a");
  const std::vector<std::string> events = observer.events();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events.front(), "start d/a");
  EXPECT_EQ(events.back(), "done d/a");
}

}  // namespace
}  // namespace varnok::storage
