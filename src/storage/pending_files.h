// The files one run of a download task fetches: the whole listing under the
// prefix, and the sizing that skips the copies already in place.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "oss/client.h"
#include "storage/download_observer.h"
#include "storage/file_info.h"
#include "storage/work_files.h"

namespace varnok::platform {
class FileSystem;
}

namespace varnok::storage {

class Ledger;

// Every object under `prefix` in `bucket`, across all pages, in listing
// order. A page's failure comes back unchanged, the cancellation error too
// when `ctx` is cancelled during a request or a pause between attempts.
[[nodiscard]] Result<std::vector<oss::ObjectSummary>> listEveryObject(const oss::Client& client,
                                                                      const std::string& bucket,
                                                                      const std::string& prefix,
                                                                      const CancelContext& ctx);

// The files of a run left to download, in listing order, with the counts
// that head the statistics. The three vectors run in parallel.
struct PendingFiles {
  std::vector<FileInfo> files;
  std::vector<std::string> localPaths;
  std::vector<std::string> workPaths;  // workPathFor each local path
  TaskPlan plan;
};

// Sizes `filePlan`, telling `observer` of every file skipped, found stale,
// found damaged or pending: a file is skipped when a file (or a link to one)
// with the object's size stands at its local path and `ledger` shows it
// neither a copy of an older version, nor damaged (the folder's check found it
// so), nor of unknown content (a run was stopped while it put a new version
// there). A skipped object fetched in parts (oss::fetchesInParts with
// `partSize`, the downloader's) loses the resume record that a run killed after putting it in place left behind.
PendingFiles sizeFiles(platform::FileSystem& fileSystem, const FilePlan& filePlan, Ledger& ledger,
                       int64_t partSize, DownloadObserver& observer);

}  // namespace varnok::storage
