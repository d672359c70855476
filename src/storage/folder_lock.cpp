/*
 * Claims a download folder by locking a file in its checkpoint folder, and gives both up on
 * destruction.
 */
#include "storage/folder_lock.h"

#include <utility>

#include "platform/filesystem.h"
#include "storage/local_path.h"

namespace varnok::storage {

FolderLock::FolderLock(platform::FileSystem& fileSystem, std::unique_ptr<platform::FileLock> lock,
                       std::string checkpointDir)
    : fs_(fileSystem), lock_(std::move(lock)), checkpointDir_(std::move(checkpointDir)) {}

FolderLock::~FolderLock() {
  // Must come first: the lock file lies inside the checkpoint folder, which would otherwise not be
  // empty and would stay behind.
  lock_.reset();
  // Only when empty: the next run may have made its own lock file there
  // the moment ours was gone.
  (void)fs_.removeEmptyFolder(checkpointDir_);
}

Result<FolderLockAttempt> lockDownloadFolder(platform::FileSystem& fileSystem,
                                             const std::string& downloadDir) {
  const std::string checkpointDir = joinPath(downloadDir, kCheckpointFolderName);
  if (auto made = fileSystem.createDirectories(checkpointDir); !made) return fail(made.error());
  auto attempt = fileSystem.tryLockFile(joinPath(checkpointDir, kFolderLockName));
  if (!attempt) return fail(attempt.error());
  // A folder held elsewhere is a successful Result with a null lock, so callers must test the lock
  // as well as the Result.
  if (!attempt->lock) return FolderLockAttempt{nullptr, attempt->holder};
  return FolderLockAttempt{
      std::make_unique<FolderLock>(fileSystem, std::move(attempt->lock), checkpointDir),
      std::nullopt};
}

}  // namespace varnok::storage
