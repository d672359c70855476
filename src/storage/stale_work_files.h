// What runs that were killed leave in a download folder, and its removal when
// the next task starts.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "storage/work_files.h"

namespace varnok::platform {
class FileSystem;
}

namespace varnok::storage {

// Removes the checkpoint folder `checkpointDir` with everything in it, except
// the lock file of a download folder (kFolderLockName): while that stands in
// it, the folder stays with the lock file alone. Only a folder is cleared (a
// link or a file of that name stays as it is). Failures are ignored: what
// could not go is tried again by the next task.
void clearCheckpointFolder(platform::FileSystem& fileSystem, const std::string& checkpointDir);

// Removes what killed runs left beside the files of a task (`files`, every
// listed object's local path in `listedPaths`) that no resume needs: the
// temporary files that saves of the objects' resume records leave behind
// ("<record>.tmp-<pid>-<n>-<n>", among them a record's spare). Partial files and
// records stay for the resume; a listed object's own file is never touched,
// whatever its name. Failures are ignored.
// Requires: no other run of the program works in the folder (the caller
// holds its FolderLock), so whatever of ours is there is stale.
void removeStaleWorkFiles(platform::FileSystem& fileSystem, const std::vector<PlannedFile>& files,
                          const LocalNames& listedPaths);

}  // namespace varnok::storage
