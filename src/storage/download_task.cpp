// OSSDownloader::downloadFiles: sizing, skip test, attempts, restart question
// and the checkpoint folder of one download task.
#include "storage/connection.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/retry.h"
#include "base/strings.h"
#include "oss/file_downloader.h"
#include "platform/filesystem.h"
#include "storage/download_observer.h"
#include "storage/local_path.h"
#include "storage/work_files.h"

namespace varnok::storage {
namespace {

constexpr int64_t kPartSize = 31457280;  // bytes per ranged request
constexpr int kParallelParts = 3;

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
  std::set<std::string> listedPaths;
  for (const PlannedFile& planned : filesToDownload) listedPaths.insert(planned.localPath);
  // Reported only once the listing is complete, so a failed page prints nothing.
  for (const auto& [key, why] : filePlan.leftOut) observer.keyLeftOut(key, why);
  if (filesToDownload.empty()) {
    observer.nothingListed();
    return RunEnd::Finished;
  }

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
    auto size = fileSystem.fileSize(planned.localPath);
    auto kind = fileSystem.pathKind(planned.localPath);
    // A folder standing at the path is never a downloaded copy, whatever its size.
    if (size && *size == planned.info.Size && kind && *kind != platform::PathKind::Folder) {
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
      *self.client,
      oss::DownloaderOptions{kPartSize, kParallelParts, checkpointDir, true, true, &fileSystem});

  observer.downloadStarted(plan);

  self.stats = std::make_shared<DownloadStats>();
  DownloadStats& stats = *self.stats;
  int64_t totalDownloaded = completedSize;

  // Every interrupt ends the run the same way, between files, during a file
  // or during a pause: the temporary file and its record stay for a later task.
  auto interrupted = [&]() -> Result<RunEnd> {
    observer.summary(stats);
    observer.interrupted();
    return fail(ctx.error());
  };

  for (size_t p = 0; p < needDownloadFiles.size(); ++p) {
    const FileInfo& file = needDownloadFiles[p];
    const std::string& localPath = pendingPaths[p];
    if (ctx.cancelled()) return interrupted();
    // The file's turn begins once, before its first attempt: the speed shown
    // is averaged over all its attempts.
    observer.fileStarted(p, file);
    // A file that no attempt could store fails at once, before any request;
    // the restart question is not asked, since a rerun would fail the same way.
    if (std::optional<Error> unstorable =
            unstorableReason(fileSystem, localPath, pendingWorkPaths[p])) {
      {
        std::scoped_lock lock(stats.mutex);
        stats.failed.insert_or_assign(file.Key, *unstorable);
      }
      observer.fileFailed(file, 1, *unstorable);
      continue;
    }
    std::string parent = parentPath(localPath);
    if (auto made = fileSystem.createDirectories(parent); !made) {
      return fail(makeDownloadError(file.Key, made.error()));
    }

    int retryAttempts = 0;
    std::optional<Error> downloadErr;
    int attempt = 0;
    while (retryAttempts < kFileRetry.maxAttempts) {
      attempt = retryAttempts + 1;
      if (attempt > 1) {
        const auto wait =
            std::chrono::duration_cast<std::chrono::seconds>(kFileRetry.pauseBefore(attempt));
        observer.retryPause(file, attempt, kFileRetry.maxAttempts, wait);
        // The pause waits on the context, so an interrupt during it ends the
        // task at once and the way an interrupt during a file does.
        (void)self.client->pause(ctx, wait);
        if (ctx.cancelled()) return interrupted();
      }
      oss::DownloadRequest request;
      request.bucket = self.bucket;
      request.key = file.Key;
      // The values captured change only between download calls.
      request.progress = [&observer, doneBefore = totalDownloaded, retryAttempts](
                             int64_t /*increment*/, int64_t transferred, int64_t total) {
        observer.progress(FileProgress{doneBefore, retryAttempts, transferred, total});
      };
      request.sizeHint = file.Size;
      request.workPath = pendingWorkPaths[p];
      auto result = downloader.downloadFile(ctx, request, localPath);
      if (result) {
        std::scoped_lock lock(stats.mutex);
        stats.successful.push_back(file.Key);
        downloadErr.reset();
        observer.fileDone();
        break;
      }
      downloadErr = result.error();
      // An interrupt ends the task at once: no further attempt, pause or question.
      if (ctx.cancelled()) return interrupted();
      if (!isRetryableError(&*downloadErr)) break;
      ++retryAttempts;
    }

    if (downloadErr) {
      {
        std::scoped_lock lock(stats.mutex);
        stats.failed.insert_or_assign(file.Key, *downloadErr);
      }
      observer.fileFailed(file, attempt, *downloadErr);
      if (!observer.askRestart()) {
        observer.summary(stats);
        return fail("download task terminated by user");
      }
      observer.summary(stats);
      observer.restarting();
      return RunEnd::Restart;
    }
    totalDownloaded += file.Size;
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
  // reruns included; a failed removal is not worth reporting.
  bool checkpointCreated = false;
  ScopeExit removeCheckpoint([&] {
    if (checkpointCreated) {
      platform::FileSystem& disk =
          fileSystem != nullptr ? *fileSystem : platform::defaultFileSystem();
      (void)disk.removeAll(checkpointDir);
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
