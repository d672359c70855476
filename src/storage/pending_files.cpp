#include "storage/pending_files.h"

#include <utility>

#include "oss/checkpoint.h"
#include "oss/part_layout.h"
#include "platform/filesystem.h"
#include "storage/ledger.h"

namespace varnok::storage {

Result<std::vector<oss::ObjectSummary>> listEveryObject(const oss::Client& client,
                                                        const std::string& bucket,
                                                        const std::string& prefix,
                                                        const CancelContext& ctx) {
  std::vector<oss::ObjectSummary> listed;
  oss::ListPaginator pages(client, oss::ListRequest{bucket, prefix, "", oss::kMaxListKeys, ""});
  while (pages.hasNext()) {
    auto page = pages.next(ctx);
    if (!page) return fail(page.error());
    for (oss::ObjectSummary& object : page->contents) listed.push_back(std::move(object));
  }
  return listed;
}

PendingFiles sizeFiles(platform::FileSystem& fileSystem, const FilePlan& filePlan, Ledger& ledger,
                       int64_t partSize, DownloadObserver& observer) {
  PendingFiles pending;
  pending.plan.listedFiles = filePlan.files.size();
  for (const PlannedFile& planned : filePlan.files) {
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
    if (ledger.isDamaged(planned.localPath)) {
      // Named whatever stands there: the check asked for exactly these.
      downloaded = false;
      observer.fileDamaged(planned.info);
    } else if (downloaded && ledger.isStale(planned.info.Key, planned.localPath)) {
      downloaded = false;
      observer.fileStale(planned.info);
    } else if (downloaded && ledger.isUnsettled(planned.localPath)) {
      downloaded = false;
    }
    std::string workPath = workPathFor(planned.localPath, filePlan.localPaths);
    if (downloaded) {
      // A run killed between putting a file in place and removing its record
      // leaves the record behind, describing nothing any more. Only objects
      // fetched in parts have records.
      if (oss::fetchesInParts(planned.info.Size, partSize)) {
        (void)fileSystem.removeFile(oss::checkpointPathFor(workPath));
      }
      observer.fileSkipped(planned.info);
      pending.plan.completedSize += planned.info.Size;
      ++pending.plan.skippedFiles;
    } else {
      observer.filePending(planned.info);
      pending.plan.totalSize += planned.info.Size;
      pending.files.push_back(planned.info);
      pending.localPaths.push_back(planned.localPath);
      pending.workPaths.push_back(std::move(workPath));
    }
  }
  pending.plan.pendingFiles = pending.files.size();
  return pending;
}

}  // namespace varnok::storage
