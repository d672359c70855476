// A download task: every object under a prefix onto the local disk, run after
// run until one ends without a rerun. A login starts one through
// OSSDownloader::downloadFiles (connection.h).
//
// One run: the whole listing under the prefix, its files planned onto local
// paths (names the system cannot hold left out and reported), the sizing
// (which files are in place already, by size and the folder's ledger), then a
// download phase: the pending files on the file workers, each fetched by an
// oss::FileDownloader with up to kFileRetry attempts. Objects fetched in one
// request run side by side, as many as the link needs; one fetched in parts
// runs alone with its parts in flight. A file that fails for good leaves the
// others to go on; a few failing in a row for a cause they share stop further
// starts. A run with failed files ends with the restart question: yes starts
// the next run, which takes up what is still missing.
//
// The checkpoint folder in the download folder (kCheckpointFolderName) is
// cleared as each run starts and, once a download phase made it, on every way
// out of the task, all but the folder's lock file (clearCheckpointFolder).
// Resume records live beside the temporary files instead, so that a later task
// continues what this one left.
#pragma once

#include <string>

#include "base/cancel.h"
#include "base/error.h"

namespace varnok::storage {

struct OSSDownloader;
class DownloadObserver;

// How one run of the task ends: the task is over, or the user asked for
// another run.
enum class RunEnd { Finished, Restart };

// Downloads every object under `prefix` into `downloadDir` (as the user chose
// it, possibly relative) with the client and file system of `connection`,
// whose `stats` each run replaces with its own record. Tells `observer` what
// happens and asks it whether to run again after a failed file. The pauses
// between attempts go through the client's sleeper.
// Returns the cancellation error unchanged when `ctx` is cancelled before the
// task, between files, during a file or during a pause (temporary files then
// stay for a later task). `observer` is borrowed for the call.
[[nodiscard]] Result<void> runDownloadTask(OSSDownloader& connection, const CancelContext& ctx,
                                           const std::string& prefix,
                                           const std::string& downloadDir,
                                           DownloadObserver& observer);

}  // namespace varnok::storage
