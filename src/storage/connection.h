// The storage connection of one login: client, bucket and the outcome record
// of the current task.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "oss/client.h"
#include "storage/download_stats.h"
#include "storage/listing.h"

namespace varnok::platform {
class FileSystem;
}

namespace varnok::storage {

class DownloadObserver;

// What one login works with: client, bucket, the file system of its tasks
// and the current task's record.
// Despite its name it fetches no file itself: it lists, and it runs download
// tasks (downloadFiles), in which each file is fetched by an
// oss::FileDownloader, the one object-to-file downloader.
struct OSSDownloader {
  std::unique_ptr<oss::Client> client;  // owned; used by every request of this login
  std::string bucket;
  std::shared_ptr<DownloadStats> stats;  // the current task's record; null before the first
  // Every file operation of the tasks and their downloads; not owned, must
  // outlive the connection.
  platform::FileSystem& fileSystem;

  // Lists the level of `prefix` with delimiter "/" across every page. A
  // failed first page is reported as "failed to access OSS path: <cause>"; a
  // later page's failure comes back unchanged. Returns the cancellation error
  // unchanged when `ctx` is cancelled during a request or a pause between
  // attempts.
  [[nodiscard]] Result<FolderListing> listFolders(const CancelContext& ctx,
                                                  const std::string& prefix) const;

  // Runs a download task of this login: runDownloadTask (download_task.h)
  // says what it does and returns.
  [[nodiscard]] Result<void> downloadFiles(const CancelContext& ctx, const std::string& prefix,
                                           const std::string& downloadDir,
                                           DownloadObserver& observer);
};

// Makes the connection, whose tasks work through `fileSystem`; sends nothing
// and never fails.
std::unique_ptr<OSSDownloader> newOSSDownloader(const std::string& region,
                                                const std::string& accessKeyID,
                                                const std::string& accessKeySecret,
                                                const std::string& bucket,
                                                platform::FileSystem& fileSystem);

}  // namespace varnok::storage
