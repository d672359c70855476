// OSSDownloader::downloadFiles: sizing, skip test, attempts, restart question
// and the checkpoint folder of one download task.
#include "storage/connection.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/retry.h"
#include "base/strings.h"
#include "oss/checkpoint.h"
#include "oss/file_downloader.h"
#include "platform/filesystem.h"
#include "storage/download_observer.h"
#include "storage/ledger.h"
#include "storage/local_path.h"
#include "storage/stale_work_files.h"
#include "storage/work_files.h"

namespace varnok::storage {
namespace {

constexpr int64_t kPartSize = 31457280;  // bytes per ranged request
constexpr int kParallelParts = 3;
// Objects that fit in one request, fetched at once.
constexpr int kParallelFiles = 3;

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

enum class RunEnd { Finished, Restart };

// One run of the task. Returns Restart when the user asked to run it again;
// `checkpointCreated` tells the caller that the checkpoint folder needs removing.
Result<RunEnd> runOnce(OSSDownloader& self, const CancelContext& ctx, const std::string& prefix,
                       const std::string& downloadDir, DownloadObserver& observer,
                       const std::string& checkpointDir, bool& checkpointCreated) {
  if (ctx.cancelled()) return fail(ctx.error());
  platform::FileSystem& fileSystem =
      self.fileSystem != nullptr ? *self.fileSystem : platform::defaultFileSystem();
  if (auto made = fileSystem.createDirectories(downloadDir); !made) return fail(made.error());
  // A run killed after its last file was in place left the checkpoint folder,
  // which only a download phase would remove otherwise.
  clearCheckpointFolder(fileSystem, checkpointDir);

  // Listings run to their end; an interrupt ends the process instead.
  std::vector<oss::ObjectSummary> listed;
  oss::ListPaginator pages(*self.client, oss::ListRequest{self.bucket, prefix, "", oss::kMaxListKeys, ""});
  while (pages.hasNext()) {
    auto page = pages.next(CancelContext::never());
    if (!page) return fail(page.error());
    for (oss::ObjectSummary& object : page->contents) listed.push_back(std::move(object));
  }
  FilePlan filePlan = planFiles(downloadDir, prefix, listed);
  std::vector<PlannedFile>& filesToDownload = filePlan.files;
  // Work files never take a name that a listed object is stored under.
  const LocalNames& listedPaths = filePlan.localPaths;
  // Whatever is left to download: a run killed while it saved a record left
  // the save's temporary file, which no later download of that object might
  // ever come to remove.
  removeStaleWorkFiles(fileSystem, filesToDownload, listedPaths);
  // Reported only once the listing is complete, so a failed page prints nothing.
  reportPlanNotices(filePlan, observer);
  if (filesToDownload.empty()) {
    observer.nothingListed();
    return RunEnd::Finished;
  }
  std::set<std::string> plannedPaths;
  for (const PlannedFile& planned : filesToDownload) plannedPaths.insert(planned.localPath);
  Ledger ledger(fileSystem, downloadDir, listed, plannedPaths);
  if (ledger.problem()) observer.ledgerProblem(*ledger.problem(), false);

  observer.sizingStarted();
  std::vector<FileInfo> allFiles;
  std::vector<FileInfo> needDownloadFiles;
  std::vector<std::string> pendingPaths;
  std::vector<std::string> pendingWorkPaths;
  int64_t totalSize = 0;
  int64_t completedSize = 0;
  int skippedCount = 0;
  for (const PlannedFile& planned : filesToDownload) {
    allFiles.push_back(planned.info);
    // Most paths are absent: asking what stands there first settles them
    // without building an error for each. A folder standing at the path is
    // never a downloaded copy, whatever its size; a link counts by the size
    // of what it leads to.
    const auto kind = fileSystem.pathKind(planned.localPath);
    bool downloaded = false;
    if (kind && *kind != platform::PathKind::None && *kind != platform::PathKind::Folder) {
      auto size = fileSystem.fileSize(planned.localPath);
      downloaded = size && *size == planned.info.Size;
    }
    if (downloaded && ledger.isStale(planned.info.Key, planned.localPath)) {
      downloaded = false;
      observer.fileStale(planned.info);
    }
    if (downloaded) {
      // A run killed between putting a file in place and removing its record
      // leaves the record behind, describing nothing any more. Only objects
      // fetched in parts have records.
      if (planned.info.Size > kPartSize) {
        (void)fileSystem.removeFile(
            oss::checkpointPathFor(workPathFor(planned.localPath, listedPaths)));
      }
      observer.fileSkipped(planned.info);
      completedSize += planned.info.Size;
      ++skippedCount;
    } else {
      totalSize += planned.info.Size;
      needDownloadFiles.push_back(planned.info);
      pendingPaths.push_back(planned.localPath);
      pendingWorkPaths.push_back(workPathFor(planned.localPath, listedPaths));
    }
  }
  const TaskPlan plan{allFiles.size(), skippedCount, needDownloadFiles.size(), completedSize,
                      totalSize};
  observer.planReady(plan);
  if (needDownloadFiles.empty()) return RunEnd::Finished;

  if (auto made = fileSystem.createDirectories(checkpointDir); !made) {
    return fail(Error::wrap("failed to create checkpoint directory", made.error()));
  }
  checkpointCreated = true;

  oss::FileDownloader downloader(
      *self.client, fileSystem,
      oss::DownloaderOptions{kPartSize, kParallelParts, checkpointDir, true, true});

  observer.downloadStarted(plan);

  self.stats = std::make_shared<DownloadStats>();
  DownloadStats& stats = *self.stats;

  // The files in flight report from their own threads; every event of the
  // download phase is taken under observerMu, so the observer never sees two
  // at once. Lock order: a file downloader's own lock, then observerMu, then
  // stats.mutex (inside summary()).
  std::mutex observerMu;
  int64_t finishedBytes = completedSize;  // skipped and completed files; guarded by observerMu
  int64_t inFlightBytes = 0;  // the files in flight so far; guarded by observerMu
  std::vector<int64_t> fileBytes(needDownloadFiles.size(), 0);  // guarded by observerMu

  // Scheduling state, guarded by mu; `changed` tells the workers that a file
  // ended.
  std::mutex mu;
  std::condition_variable changed;
  size_t next = 0;  // the next pending file to start
  int inFlight = 0;
  bool aloneRunning = false;  // a multipart file runs, and nothing beside it
  bool cutShort = false;      // a file ended by the interrupt, or one never started
  std::optional<Error> setupError;
  std::set<std::string> madeFolders;  // each folder is made once per run
  struct Failure {
    size_t index;
    int attempts;
    Error err;
  };
  std::vector<Failure> failures;  // files that failed for good, in that order

  // The attempts at one file, on a worker.
  auto runFile = [&](size_t p) {
    const FileInfo& file = needDownloadFiles[p];
    int retryAttempts = 0;
    std::optional<Error> downloadErr;
    int attempt = 0;
    while (retryAttempts < kFileRetry.maxAttempts) {
      attempt = retryAttempts + 1;
      if (attempt > 1) {
        const auto wait =
            std::chrono::duration_cast<std::chrono::seconds>(kFileRetry.pauseBefore(attempt));
        {
          std::scoped_lock lock(observerMu);
          observer.retryPause(file, attempt, kFileRetry.maxAttempts, wait);
        }
        // The pause waits on the context, so an interrupt during it ends the
        // file at once and the way an interrupt during a download does.
        (void)self.client->pause(ctx, wait);
        if (ctx.cancelled()) break;
      }
      oss::DownloadRequest request;
      request.bucket = self.bucket;
      request.key = file.Key;
      request.progress = [&, p, retryAttempts](int64_t /*increment*/, int64_t transferred,
                                               int64_t total) {
        std::scoped_lock lock(observerMu);
        inFlightBytes += transferred - fileBytes[p];
        fileBytes[p] = transferred;
        observer.progress(FileProgress{finishedBytes + inFlightBytes - transferred, retryAttempts,
                                       transferred, total, &file});
      };
      request.sizeHint = file.Size;
      request.workPath = pendingWorkPaths[p];
      auto result = downloader.downloadFile(ctx, request, pendingPaths[p]);
      if (result) {
        const std::optional<Error> unrecorded = ledger.record(file.Key, pendingPaths[p], *result);
        {
          std::scoped_lock lock(stats.mutex);
          stats.successful.push_back(file.Key);
        }
        std::scoped_lock lock(observerMu);
        if (unrecorded) observer.ledgerProblem(*unrecorded, true);
        inFlightBytes -= std::exchange(fileBytes[p], 0);
        finishedBytes += file.Size;
        observer.fileDone(file);
        return;
      }
      downloadErr = result.error();
      // An interrupt ends the file at once: no further attempt, pause or question.
      if (ctx.cancelled()) break;
      if (!isRetryableError(&*downloadErr)) break;
      ++retryAttempts;
    }
    {
      std::scoped_lock lock(observerMu);
      inFlightBytes -= std::exchange(fileBytes[p], 0);
    }
    if (ctx.cancelled()) {
      std::scoped_lock lock(mu);
      cutShort = true;
      return;
    }
    {
      // Before the record in `stats`: once a failure shows there, no further
      // file starts.
      std::scoped_lock lock(mu);
      failures.push_back(Failure{p, attempt, *downloadErr});
    }
    std::scoped_lock lock(stats.mutex);
    stats.failed.insert_or_assign(file.Key, *downloadErr);
  };

  size_t started = 0;  // guarded by observerMu
  // Starts pending file `p` on the calling worker: its turn, the checks that
  // need no request, then its attempts.
  auto startFile = [&](size_t p) {
    const FileInfo& file = needDownloadFiles[p];
    const std::string& localPath = pendingPaths[p];
    {
      // The file's turn begins once, before its first attempt: the speed
      // shown is averaged over all its attempts. The position counts files as
      // they start.
      std::scoped_lock lock(observerMu);
      observer.fileStarted(started++, file);
    }
    // A file that no attempt could store fails at once, before any request;
    // the restart question is not asked, since a rerun would fail the same way.
    if (std::optional<Error> unstorable =
            unstorableReason(fileSystem, localPath, pendingWorkPaths[p])) {
      {
        std::scoped_lock lock(stats.mutex);
        stats.failed.insert_or_assign(file.Key, *unstorable);
      }
      std::scoped_lock lock(observerMu);
      observer.fileFailed(file, 1, *unstorable);
      return;
    }
    {
      // Many files share a folder: each is made once per run, not per file.
      std::scoped_lock lock(mu);
      if (std::string parent = parentPath(localPath); !madeFolders.contains(parent)) {
        if (auto made = fileSystem.createDirectories(parent); !made) {
          setupError = makeDownloadError(file.Key, made.error());
          return;
        }
        madeFolders.insert(std::move(parent));
      }
    }
    runFile(p);
  };

  // Each worker takes the pending files in order, one at a time. An object
  // fetched in one request runs beside up to two others; a multipart one
  // already keeps kParallelParts requests busy and runs alone. A file that
  // failed for good, a folder that cannot be made, or an interrupt stops
  // further starts; the files in flight finish (or end on the interrupt).
  auto work = [&] {
    for (;;) {
      size_t p = 0;
      bool alone = false;
      {
        std::unique_lock lock(mu);
        for (;;) {
          if (next >= needDownloadFiles.size() || !failures.empty() || setupError) return;
          if (ctx.cancelled()) {
            cutShort = true;
            return;
          }
          alone = needDownloadFiles[next].Size > kPartSize;
          if (alone ? inFlight == 0 : !aloneRunning) break;
          // Woken by every file that ends; the timeout bounds a wait on the
          // context, which notifies nobody.
          changed.wait_for(lock, std::chrono::milliseconds(100));
        }
        p = next++;
        ++inFlight;
        aloneRunning = alone;
      }
      startFile(p);
      {
        std::scoped_lock lock(mu);
        --inFlight;
        if (alone) aloneRunning = false;
      }
      changed.notify_all();
    }
  };
  {
    // Joined at the end of the block, before anything they use goes.
    std::vector<std::jthread> workers;
    for (int i = 0; i < kParallelFiles; ++i) workers.emplace_back(work);
  }

  if (setupError) return fail(*setupError);
  // Every interrupt ends the run the same way, between files, during a file
  // or during a pause: the temporary files and their records stay for a
  // later task.
  if (cutShort) {
    std::scoped_lock lock(observerMu);
    observer.summary(stats);
    observer.interrupted();
    return fail(ctx.error());
  }
  std::scoped_lock lock(observerMu);
  if (!failures.empty()) {
    for (const Failure& failure : failures) {
      observer.fileFailed(needDownloadFiles[failure.index], failure.attempts, failure.err);
    }
    if (!observer.askRestart()) {
      observer.summary(stats);
      return fail("download task terminated by user");
    }
    observer.summary(stats);
    observer.restarting();
    return RunEnd::Restart;
  }
  observer.summary(stats);
  return RunEnd::Finished;
}

}  // namespace

Result<void> OSSDownloader::downloadFiles(const CancelContext& ctx, const std::string& prefix,
                                          const std::string& downloadDir,
                                          DownloadObserver& observer) {
  const std::string checkpointDir = joinPath(downloadDir, kCheckpointFolderName);
  // The checkpoint folder lives from its creation to the end of the task,
  // reruns included (the folder's lock file stays in it until the caller
  // releases the folder); a failed removal is not worth reporting.
  bool checkpointCreated = false;
  ScopeExit removeCheckpoint([&] {
    if (checkpointCreated) {
      clearCheckpointFolder(
          fileSystem != nullptr ? *fileSystem : platform::defaultFileSystem(), checkpointDir);
    }
  });
  // A rerun starts the task afresh; a loop rather than recursion keeps the
  // stack flat however often the user answers "y".
  for (;;) {
    auto end = runOnce(*this, ctx, prefix, downloadDir, observer, checkpointDir,
                       checkpointCreated);
    if (!end) return fail(end.error());
    if (*end == RunEnd::Finished) return {};
  }
}

}  // namespace varnok::storage
