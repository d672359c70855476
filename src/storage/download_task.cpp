// The download task: one run after another, each a listing and sizing, then a
// download phase on the file workers, and the checkpoint folder of the task.
#include "storage/download_task.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "oss/file_downloader.h"
#include "oss/list_parser.h"
#include "oss/flight_control.h"
#include "oss/part_layout.h"
#include "platform/filesystem.h"
#include "storage/connection.h"
#include "storage/download_observer.h"
#include "storage/file_attempts.h"
#include "storage/file_retry.h"
#include "storage/file_scheduler.h"
#include "storage/ledger.h"
#include "storage/local_path.h"
#include "storage/pending_files.h"
#include "storage/phase_reporter.h"
#include "storage/run_outcome.h"
#include "storage/stale_work_files.h"
#include "storage/work_files.h"

namespace varnok::storage {
namespace {

// The most requests in flight, of the parts of one object and of objects
// fetched in one request each; both start at oss::kStartInFlight and grow as
// far as the link needs (oss::FlightControl). The
// bound: at 150 ms a stream carries at most its window per round trip (about
// 28 MB/s with a 4 MiB window, two thirds of that measured), so 32 fill a
// line of several hundred MB/s, or one that loss slows each stream down on;
// each part in flight holds a write buffer of 1 MiB, so 32 stay well within
// 64 MiB; and 32 small objects a round trip at 150 ms are 213 requests a
// second, far below what the service allows a bucket.
constexpr int kMostParts = 32;
constexpr int kMostFiles = 32;
// Files in a row that failed for good with a fault of the network, the
// service or the local disk, after which no further file starts: the next
// ones would only spend their five attempts each on the same fault (hours
// over a large delivery) before the restart question.
constexpr int kFailuresInARowThatStop = 3;

// Runs `action` when the scope ends, however it ends.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F action) : action_(std::move(action)) {}
  ~ScopeExit() { action_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F action_;
};

// Objects fetched in one request run side by side, as many as `flight`
// allows; a multipart one keeps its own parts in flight and runs alone.
FileScheduler scheduleFor(const std::vector<FileInfo>& files, oss::FlightGauge& flight) {
  std::vector<bool> alone;
  alone.reserve(files.size());
  for (const FileInfo& file : files) alone.push_back(oss::fetchesInParts(file.Size));
  return FileScheduler(std::move(alone), flight);
}

// The download phase of one run: the pending files on up to kMostFiles
// workers. Every borrowed object must outlive run().
class DownloadPhase {
 public:
  DownloadPhase(OSSDownloader& connection, const CancelContext& ctx, const PendingFiles& pending,
                Ledger& ledger, oss::FileDownloader& fileDownloader, oss::FlightGauge& fileFlight,
                DownloadObserver& observer)
      : connection_(connection),
        ctx_(ctx),
        pending_(pending),
        ledger_(ledger),
        fileDownloader_(fileDownloader),
        observer_(observer),
        stats_(*connection.stats),
        reporter_(observer, pending.files.size(), pending.plan.completedSize),
        scheduler_(scheduleFor(pending.files, fileFlight)) {}

  // Fetches every pending file, then tells the observer how the run ended.
  Result<RunEnd> run() {
    {
      // Joined at the end of the block, before anything they use goes.
      // One per place the limit may grow to; those beyond it wait in the
      // scheduler.
      std::vector<std::jthread> workers;
      const size_t count = std::min<size_t>(kMostFiles, pending_.files.size());
      for (size_t i = 0; i < count; ++i) workers.emplace_back([this] { work(); });
    }
    if (scheduler_.interrupted()) outcome_.interrupted();
    return outcome_.conclude(ctx_, pending_.files, stats_, observer_);
  }

 private:
  // Each worker takes the pending files in order, one at a time. A file that
  // fails for good leaves the others to go on, so one object that cannot be
  // read never keeps the rest of a delivery from coming; a folder that cannot
  // be made, an interrupt, or kFailuresInARowThatStop files failing in a row
  // for a cause they share (noteEnd) stop further starts, and the files in
  // flight finish (or end on the interrupt).
  void work() {
    while (std::optional<size_t> p = scheduler_.next(ctx_)) {
      start(*p);
      scheduler_.finished(*p);
    }
  }

  // Pending file `p`'s turn: the checks that need no request, then its
  // attempts.
  void start(size_t p) {
    const FileInfo& file = pending_.files[p];
    // The file's turn begins once, before its first attempt: the speed shown
    // is averaged over all its attempts.
    reporter_.fileStarted(file);
    // A file that no attempt could store fails at once, before any request;
    // the restart question is not asked, since a rerun would fail the same way.
    if (std::optional<Error> unstorable = unstorableReason(
            connection_.fileSystem, pending_.localPaths[p], pending_.workPaths[p])) {
      {
        std::scoped_lock lock(stats_.mutex);
        stats_.failed.insert_or_assign(file.Key, *unstorable);
      }
      reporter_.fileFailed(file, 1, *unstorable);
      return;
    }
    if (std::optional<Error> unmade = makeFolderFor(p)) {
      outcome_.setupFailed(*unmade);
      scheduler_.stop();
      return;
    }
    fetch(p);
  }

  // Many files share a folder: each is made once per run, not per file.
  std::optional<Error> makeFolderFor(size_t p) {
    std::scoped_lock lock(foldersMu_);
    std::string parent = parentPath(pending_.localPaths[p]);
    if (madeFolders_.contains(parent)) return std::nullopt;
    if (auto made = connection_.fileSystem.createDirectories(parent); !made) {
      return makeDownloadError(pending_.files[p].Key, made.error());
    }
    madeFolders_.insert(std::move(parent));
    return std::nullopt;
  }

  // The attempts at pending file `p`, and what their end means for the run.
  void fetch(size_t p) {
    const FileInfo& file = pending_.files[p];
    const AttemptsEnd end = attemptFile(
        ctx_, kFileRetry,
        [this](const CancelContext& ctx, std::chrono::milliseconds pause) {
          return connection_.client->pause(ctx, pause);
        },
        [&](int attempt, std::chrono::seconds pause) {
          reporter_.retryPause(file, attempt, kFileRetry.maxAttempts, pause);
        },
        [&](int failedAttempts) {
          oss::DownloadRequest request;
          request.bucket = connection_.bucket;
          request.key = file.Key;
          request.progress = [&, p, failedAttempts](int64_t /*increment*/, int64_t transferred,
                                                    int64_t total) {
            reporter_.progress(p, file, failedAttempts, transferred, total);
          };
          request.sizeHint = file.Size;
          request.workPath = pending_.workPaths[p];
          // The ledger names the version before the rename: a kill right
          // after it loses nothing.
          request.beforePlacing = [&, p](const oss::PlacedFile& placed) {
            ledger_.placing(file.Key, pending_.localPaths[p], placed);
          };
          return fileDownloader_.downloadFile(ctx_, request, pending_.localPaths[p]);
        });
    noteEnd(end);
    if (end.result) {
      const std::optional<Error> unrecorded =
          ledger_.record(file.Key, pending_.localPaths[p], *end.result);
      {
        std::scoped_lock lock(stats_.mutex);
        stats_.successful.push_back(file.Key);
      }
      reporter_.fileDone(p, file, unrecorded);
      return;
    }
    reporter_.attemptsEnded(p);
    if (isCancelled(end.result.error())) {
      outcome_.interrupted();
      return;
    }
    // Its failure line waits for the end of the run, where the restart
    // question follows the failures of every file.
    reporter_.fileGaveUp(file);
    outcome_.failed(p, end.attempts, end.result.error());
    std::scoped_lock lock(stats_.mutex);
    stats_.failed.insert_or_assign(file.Key, end.result.error());
  }

  // Stops further starts once kFailuresInARowThatStop files have failed for
  // good in a row, no file succeeding in between, each with a fault that the
  // files after it would meet too: an unreachable network or service
  // (Transient after every attempt) or a local disk that refuses (LocalIO).
  // A fault of one object (refused, missing, archived, changed, corrupt) says
  // nothing of the others and neither counts nor breaks the row.
  void noteEnd(const AttemptsEnd& end) {
    std::scoped_lock lock(rowMu_);
    if (end.result) {
      failuresInARow_ = 0;
      return;
    }
    const ErrorKind kind = end.result.error().kind();
    if (kind != ErrorKind::Transient && kind != ErrorKind::LocalIO) return;
    if (++failuresInARow_ >= kFailuresInARowThatStop) scheduler_.stop();
  }

  OSSDownloader& connection_;
  const CancelContext& ctx_;
  const PendingFiles& pending_;
  Ledger& ledger_;
  oss::FileDownloader& fileDownloader_;
  DownloadObserver& observer_;  // through reporter_ while the workers run
  DownloadStats& stats_;
  PhaseReporter reporter_;
  FileScheduler scheduler_;
  RunOutcome outcome_;
  std::mutex foldersMu_;
  std::set<std::string> madeFolders_;  // guarded by foldersMu_
  std::mutex rowMu_;
  int failuresInARow_ = 0;  // guarded by rowMu_
};

// One run of the task. Returns Restart when the user asked to run it again;
// `checkpointCreated` tells the caller that the checkpoint folder needs removing.
Result<RunEnd> runOnce(OSSDownloader& connection, const CancelContext& ctx,
                       const std::string& prefix, const std::string& downloadDir,
                       DownloadObserver& observer, const std::string& checkpointDir,
                       bool& checkpointCreated) {
  if (ctx.cancelled()) return fail(ctx.error());
  platform::FileSystem& fileSystem = connection.fileSystem;
  if (auto made = fileSystem.createDirectories(downloadDir); !made) return fail(made.error());
  // A run killed after its last file was in place left the checkpoint folder,
  // which only a download phase would remove otherwise.
  clearCheckpointFolder(fileSystem, checkpointDir);

  auto listed = listEveryObject(*connection.client, connection.bucket, prefix, ctx);
  if (!listed) return fail(listed.error());
  FilePlan filePlan = planFiles(downloadDir, prefix, *listed);
  leaveOutShortNameAliases(fileSystem, downloadDir, filePlan);
  // Whatever is left to download: a run killed while it saved a record left
  // the save's temporary file, which no later download of that object might
  // ever come to remove. Work files never take a name that a listed object
  // is stored under.
  removeStaleWorkFiles(fileSystem, filePlan.files, filePlan.localPaths);
  // Reported only once the listing is complete, so a failed page prints nothing.
  reportPlanNotices(filePlan, observer);
  if (filePlan.files.empty()) {
    observer.nothingListed();
    return RunEnd::Finished;
  }
  std::set<std::string> plannedPaths;
  for (const PlannedFile& planned : filePlan.files) plannedPaths.insert(planned.localPath);
  Ledger ledger(fileSystem, downloadDir, *listed, plannedPaths);
  if (ledger.problem()) observer.ledgerProblem(*ledger.problem(), false);

  observer.sizingStarted();
  const PendingFiles pending = sizeFiles(fileSystem, filePlan, ledger, oss::kPartSize, observer);
  observer.planReady(pending.plan);
  if (pending.files.empty()) return RunEnd::Finished;
  const auto archived = std::ranges::count_if(
      pending.files, [](const FileInfo& file) { return oss::isArchiveClass(file.storageClass); });
  if (archived > 0) observer.archivedPending(static_cast<size_t>(archived));

  if (auto made = fileSystem.createDirectories(checkpointDir); !made) {
    return fail(Error::wrap("failed to create checkpoint directory", made.error()));
  }
  checkpointCreated = true;
  // The objects fetched in one request each in flight: told of every failed
  // request by the downloader, timed by the scheduler.
  oss::FlightGauge fileFlight(oss::kStartInFlight, kMostFiles);
  oss::FileDownloaderOptions options{.partSize = oss::kPartSize,
                                     .parallel = kMostParts,
                                     .resumable = true,
                                     .verifyData = true,
                                     .useTempFile = true,
                                     .singleFlight = &fileFlight};
  oss::FileDownloader fileDownloader(*connection.client, fileSystem, options);
  observer.downloadStarted(pending.plan);
  connection.stats = std::make_shared<DownloadStats>();
  return DownloadPhase(connection, ctx, pending, ledger, fileDownloader, fileFlight, observer)
      .run();
}

}  // namespace

Result<void> runDownloadTask(OSSDownloader& connection, const CancelContext& ctx,
                             const std::string& prefix, const std::string& downloadDir,
                             DownloadObserver& observer) {
  platform::FileSystem& fileSystem = connection.fileSystem;
  const std::string checkpointDir = joinPath(downloadDir, kCheckpointFolderName);
  // The checkpoint folder lives from its creation to the end of the task,
  // reruns included (the folder's lock file stays in it until the caller
  // releases the folder); a failed removal is not worth reporting.
  bool checkpointCreated = false;
  ScopeExit removeCheckpoint([&] {
    if (checkpointCreated) clearCheckpointFolder(fileSystem, checkpointDir);
  });
  // A rerun starts the task afresh; a loop rather than recursion keeps the
  // stack flat however often the user answers "y".
  for (;;) {
    auto end = runOnce(connection, ctx, prefix, downloadDir, observer, checkpointDir,
                       checkpointCreated);
    if (!end) return fail(end.error());
    if (*end == RunEnd::Finished) return {};
  }
}

Result<void> OSSDownloader::downloadFiles(const CancelContext& ctx, const std::string& prefix,
                                          const std::string& downloadDir,
                                          DownloadObserver& observer) {
  return runDownloadTask(*this, ctx, prefix, downloadDir, observer);
}

}  // namespace varnok::storage
