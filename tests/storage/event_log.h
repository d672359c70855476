// A download observer that writes each event as one line of text, for tests
// of the task's parts that check which events come, in which order.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "storage/download_observer.h"

namespace varnok::storage {

// Turns the observer's callbacks into short text lines kept in call order, so that a test can
// compare a whole run with a list of expected strings. Every callback but progress() goes through
// add(); progress reports are kept apart as structs and leave no line among the events. One mutex
// guards both lists, so callbacks from several threads and a reading test may overlap.
class EventLog final : public DownloadObserver {
 public:
  explicit EventLog(bool restartAnswer = false) : restartAnswer_(restartAnswer) {}

  void keyLeftOut(const std::string& key, LeftOut /*why*/) override { add("left out " + key); }
  void nothingListed() override { add("nothing listed"); }
  void sizingStarted() override { add("sizing"); }
  void fileSkipped(const FileInfo& file) override { add("skipped " + file.Key); }
  void fileStale(const FileInfo& file) override { add("stale " + file.Key); }
  void ledgerProblem(const Error& err, bool writing) override {
    add(std::string(writing ? "ledger write: " : "ledger: ") + err.message());
  }
  void planReady(const TaskPlan& /*plan*/) override { add("plan"); }
  void downloadStarted(const TaskPlan& /*plan*/) override { add("started"); }
  void fileStarted(size_t position, const FileInfo& file) override {
    add("start " + std::to_string(position) + " " + file.Key);
  }
  void progress(const FileProgress& report) override {
    std::scoped_lock lock(mu_);
    reports_.push_back(report);
    // The copy outlives the call, so the pointer is cleared before it can dangle; readers of
    // reports() find null here.
    reports_.back().file = nullptr;  // valid for the call only
  }
  void fileDone(const FileInfo& file) override { add("done " + file.Key); }
  // Attempt 2 of 5 for key "a" after 4 seconds gives "pause a 2/5 4s".
  void retryPause(const FileInfo& file, int attempt, int maxAttempts,
                  std::chrono::seconds pause) override {
    add("pause " + file.Key + " " + std::to_string(attempt) + "/" + std::to_string(maxAttempts) +
        " " + std::to_string(pause.count()) + "s");
  }
  void fileFailed(const FileInfo& file, int attempts, const Error& err) override {
    add("failed " + file.Key + " after " + std::to_string(attempts) + ": " + err.message());
  }
  // Logs the question first, then gives the same fixed answer however often it is asked.
  bool askRestart() override {
    add("restart?");
    return restartAnswer_;
  }
  void summary(const DownloadStats& /*stats*/) override { add("summary"); }
  void restarting() override { add("restarting"); }
  void interrupted() override { add("interrupted"); }

  // Returns a copy, since a reference would be read after the lock is released.
  std::vector<std::string> events() const {
    std::scoped_lock lock(mu_);
    return events_;
  }
  std::vector<FileProgress> reports() const {
    std::scoped_lock lock(mu_);
    return reports_;
  }

 private:
  // Takes mu_ itself and the mutex is not recursive, so a caller must not hold it.
  void add(std::string event) {
    std::scoped_lock lock(mu_);
    events_.push_back(std::move(event));
  }

  const bool restartAnswer_;
  mutable std::mutex mu_;
  std::vector<std::string> events_;    // guarded by mu_
  std::vector<FileProgress> reports_;  // guarded by mu_
};

}  // namespace varnok::storage
