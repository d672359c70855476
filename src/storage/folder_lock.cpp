#include "storage/folder_lock.h"

#include <utility>

#include "platform/filesystem.h"
#include "storage/local_path.h"

namespace varnok::storage {

FolderLock::FolderLock(std::unique_ptr<platform::FileLock> lock, std::string checkpointDir)
    : lock_(std::move(lock)), checkpointDir_(std::move(checkpointDir)) {}

FolderLock::~FolderLock() {
  lock_.reset();
  // Only when empty: the next run may have made its own lock file there
  // the moment ours was gone.
  (void)platform::removeEmptyFolder(checkpointDir_);
}

Result<FolderLockAttempt> lockDownloadFolder(const std::string& downloadDir) {
  const std::string checkpointDir = joinPath(downloadDir, kCheckpointFolderName);
  if (auto made = platform::createDirectories(checkpointDir); !made) return fail(made.error());
  auto attempt = platform::tryLockFile(joinPath(checkpointDir, kFolderLockName));
  if (!attempt) return fail(attempt.error());
  if (!attempt->lock) return FolderLockAttempt{nullptr, attempt->holder};
  return FolderLockAttempt{std::make_unique<FolderLock>(std::move(attempt->lock), checkpointDir),
                           std::nullopt};
}

}  // namespace varnok::storage
