/*
 * Keeps one record per object key while a download task runs, then turns the records into totals
 * and a JSON report. Task events update a file's state in PullRecord and, except for the restart
 * question, go on to the display. Records last across passes, while the start, give-up and
 * shared-cause marks describe the current pass only. Once the task has ended, totals() sorts each
 * record by its final state and asks failure() to explain those not in place; encodePullReport
 * then writes the result out.
 */
#include "pull_report.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace varnok {
namespace {

nlohmann::ordered_json countJson(const FileCount& count) {
  // A braced list whose elements are all pairs led by a string becomes a JSON object, and
  // ordered_json keeps "files" before "bytes".
  return {{"files", count.files}, {"bytes", count.bytes}};
}

}  // namespace

std::string failureKindName(std::optional<ErrorKind> kind) {
  if (!kind) return "not_started";
  switch (*kind) {
    case ErrorKind::Permanent: return "permanent";
    case ErrorKind::Transient: return "transient";
    case ErrorKind::Cancelled: return "interrupted";
    case ErrorKind::NotFound: return "not_found";
    case ErrorKind::PreconditionFailed: return "changed";
    case ErrorKind::Corrupt: return "corrupt";
    case ErrorKind::LocalIO: return "local";
    case ErrorKind::Archived: return "archived";
  }
  // Reached only by a value that none of the cases names.
  return "permanent";
}

PullRecord::PullRecord(storage::DownloadObserver& display) : display_(display) {}

PullRecord::File& PullRecord::file(const storage::FileInfo& info) {
  // Creates a Pending record at the first event for a key and finds the same one later, so a key
  // seen in several passes counts once. The size follows the latest event. Map references stay
  // valid as other keys are added.
  File& f = files_[info.Key];
  f.size = info.Size;
  return f;
}

void PullRecord::keyLeftOut(const std::string& key, storage::LeftOut why) {
  // A set, so a key left out again in a later pass is still listed once.
  leftOut_.insert(key);
  display_.keyLeftOut(key, why);
}

void PullRecord::keyRenamed(const std::string& key, const std::string& localPath) {
  display_.keyRenamed(key, localPath);
}

void PullRecord::nothingListed() {
  ++passes_;
  // Both marks belong to one pass. If they were kept, failure() could blame an earlier pass's
  // cause for files that this pass did not start.
  passAsked_ = false;
  sharedCause_.reset();
  display_.nothingListed();
}

void PullRecord::sizingStarted() {
  ++passes_;
  passAsked_ = false;
  sharedCause_.reset();
  display_.sizingStarted();
}

void PullRecord::fileSkipped(const storage::FileInfo& info) {
  // A later pass skips what an earlier one fetched: that stays fetched.
  File& f = file(info);
  if (f.state != State::Fetched) {
    f.state = State::Skipped;
    f.error.reset();
  }
  display_.fileSkipped(info);
}

void PullRecord::fileStale(const storage::FileInfo& info) {
  File& f = file(info);
  // The mark is not cleared later, so the file counts as stale as well as under its final state.
  // Going back to Pending means that it counts as failed unless a later event says otherwise.
  f.stale = true;
  f.state = State::Pending;
  display_.fileStale(info);
}

void PullRecord::fileDamaged(const storage::FileInfo& info) {
  File& f = file(info);
  f.damaged = true;
  f.state = State::Pending;
  display_.fileDamaged(info);
}

void PullRecord::filePending(const storage::FileInfo& info) {
  File& f = file(info);
  // The error is left alone here: if this pass never gets to the file, failure() can still report
  // why it failed before.
  f.state = State::Pending;
  f.started = false;
  f.gaveUp = false;
  display_.filePending(info);
}

void PullRecord::ledgerProblem(const Error& err, bool writing) {
  display_.ledgerProblem(err, writing);
}

void PullRecord::planReady(const storage::TaskPlan& plan) { display_.planReady(plan); }

void PullRecord::archivedPending(size_t files) { display_.archivedPending(files); }

void PullRecord::downloadStarted(const storage::TaskPlan& plan) {
  display_.downloadStarted(plan);
}

void PullRecord::fileStarted(size_t position, const storage::FileInfo& info) {
  file(info).started = true;
  display_.fileStarted(position, info);
}

void PullRecord::progress(const storage::FileProgress& report) { display_.progress(report); }

void PullRecord::fileDone(const storage::FileInfo& info) {
  File& f = file(info);
  f.state = State::Fetched;
  f.error.reset();
  display_.fileDone(info);
}

void PullRecord::retryPause(const storage::FileInfo& info, int attempt, int maxAttempts,
                            std::chrono::seconds pause) {
  display_.retryPause(info, attempt, maxAttempts, pause);
}

void PullRecord::fileGaveUp(const storage::FileInfo& info) {
  // Has to be set before fileFailed runs, which reads it to decide whether the failure is a shared
  // cause.
  file(info).gaveUp = true;
  display_.fileGaveUp(info);
}

void PullRecord::fileFailed(const storage::FileInfo& info, int attempts, const Error& err) {
  File& f = file(info);
  f.state = State::Failed;
  f.error = err;
  // A file that no attempt could store fails at once, without giving up, and
  // says nothing of the files after it.
  if (f.gaveUp && (err.kind() == ErrorKind::Transient || err.kind() == ErrorKind::LocalIO)) {
    sharedCause_ = err.kind();
  }
  display_.fileFailed(info, attempts, err);
}

bool PullRecord::askRestart() {
  passAsked_ = true;
  // With kFurtherPasses at 2, the first two questions get yes and the third gets no, so the
  // restarts allow three passes at most. passAsked_ is set on either answer, because failure()
  // needs it for the last pass.
  if (restartsAnswered_ == kFurtherPasses) {
    gaveUp_ = true;
    return false;
  }
  ++restartsAnswered_;
  return true;
}

void PullRecord::summary(const storage::DownloadStats& stats) { display_.summary(stats); }

void PullRecord::restarting() { display_.restarting(); }

void PullRecord::interrupted() {
  interrupted_ = true;
  display_.interrupted();
}

PullFailure PullRecord::failure(const std::string& key, const File& f) const {
  // Failed in this pass, or in an earlier one and not tried again to its end.
  if (f.error) {
    return {key, f.error->message(), f.error->kind()};
  }
  if (f.started) {
    return {key,
            interrupted_ ? "not fetched: the run was interrupted"
                         : "not fetched: the run ended before this file did",
            ErrorKind::Cancelled};
  }
  std::string why = "not started: the run ended before its turn";
  // An interrupt takes precedence over a shared cause, and a shared cause is named only if the
  // pass got as far as its restart question.
  if (interrupted_) {
    why = "not started: the run was interrupted";
  } else if (passAsked_ && sharedCause_) {
    why = std::string("not started: the run stopped after repeated failures of ") +
          (*sharedCause_ == ErrorKind::LocalIO
               ? "the local disk"
               : "the network or the service (no answer after every attempt)");
  }
  return {key, std::move(why), std::nullopt};
}

PullTotals PullRecord::totals() const {
  PullTotals totals;
  totals.passes = passes_;
  for (const auto& [key, f] : files_) {
    // These two counts overlap the states below: a stale file of 100 bytes that was then fetched
    // adds one file and 100 bytes to both stale and fetched.
    if (f.stale) totals.stale = {totals.stale.files + 1, totals.stale.bytes + f.size};
    if (f.damaged) totals.repaired = {totals.repaired.files + 1, totals.repaired.bytes + f.size};
    switch (f.state) {
      case State::Skipped:
        totals.skipped = {totals.skipped.files + 1, totals.skipped.bytes + f.size};
        break;
      case State::Fetched:
        totals.fetched = {totals.fetched.files + 1, totals.fetched.bytes + f.size};
        break;
      // A file still Pending is not in place, so it counts as failed. Calling totals() before the
      // task has ended would therefore report unfinished files as failures.
      case State::Pending:
      case State::Failed:
        totals.failed = {totals.failed.files + 1, totals.failed.bytes + f.size};
        totals.failures.push_back(failure(key, f));
        if (totals.failures.back().archived()) ++totals.archived;
        break;
    }
  }
  totals.leftOut.assign(leftOut_.begin(), leftOut_.end());
  return totals;
}

std::string encodePullReport(const PullReport& report) {
  const PullTotals& t = report.totals;
  // Made an array explicitly, so that a pull without failures writes an empty list and not null.
  nlohmann::ordered_json failures = nlohmann::ordered_json::array();
  for (const PullFailure& failure : t.failures) {
    failures.push_back(
        {{"key", failure.key}, {"kind", failureKindName(failure.kind)}, {"error", failure.error}});
  }
  nlohmann::ordered_json doc = {
      {"version", report.version},
      {"started", report.started},
      {"ended", report.ended},
      {"location", report.location},
      {"entry", report.entry ? nlohmann::ordered_json(*report.entry) : nullptr},
      {"folder", report.folder},
      {"passes", t.passes},
      {"fetched", countJson(t.fetched)},
      {"skipped", countJson(t.skipped)},
      {"stale", countJson(t.stale)},
      {"repaired", countJson(t.repaired)},
      {"left_out", {{"files", t.leftOut.size()}, {"keys", t.leftOut}}},
      {"failed",
       {{"files", t.failed.files},
        {"bytes", t.failed.bytes},
        {"archived", t.archived},
        {"list", failures}}},
      {"exit_status", report.exitStatus},
      {"error", report.error ? nlohmann::ordered_json(*report.error) : nullptr},
  };
  // The default error handler throws on text that is not UTF-8, so a single odd key would cost the
  // whole report. The false leaves valid non-ASCII characters as they are instead of escaping
  // them.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace varnok
