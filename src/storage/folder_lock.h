// One run of the program per download folder: the lock a task holds on its
// folder, kept in the task's own checkpoint folder, where no object can go.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace varnok::platform {
class FileLock;
class FileSystem;
}

namespace varnok::storage {

// The lock file's name inside the checkpoint folder (kCheckpointFolderName).
// Keys that lead into that folder are never stored (localPathFor), so no
// object can take or stand in the way of this name.
inline constexpr char kFolderLockName[] = "varnok-virorivi.lock";

// A download folder held by this process. Destroying it releases the folder:
// the lock file goes, then the checkpoint folder when nothing else is in it.
// A killed process holds nothing: the system releases its lock, and the file
// it leaves is taken over by the next run. Not copyable.
class FolderLock {
 public:
  // `fileSystem` removes the checkpoint folder; it must outlive the lock.
  FolderLock(platform::FileSystem& fileSystem, std::unique_ptr<platform::FileLock> lock,
             std::string checkpointDir);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  platform::FileSystem& fs_;
  std::unique_ptr<platform::FileLock> lock_;
  const std::string checkpointDir_;
};

struct FolderLockAttempt {
  std::unique_ptr<FolderLock> lock;  // the folder, when no other run had it
  // Otherwise: the process id of the run that has it, when known.
  std::optional<int64_t> holder;
};

// Takes `downloadDir` (as the user gave it) for this run, without waiting:
// creates the folder and its checkpoint folder as the task would (through
// `fileSystem`, which must outlive the lock), then locks the lock file there.
// Another run's lock is no failure (no lock, its holder). Fails (LocalIO) when
// the folder cannot hold the lock file or the system cannot lock it; the
// caller may then go on without one.
[[nodiscard]] Result<FolderLockAttempt> lockDownloadFolder(platform::FileSystem& fileSystem,
                                                           const std::string& downloadDir);

}  // namespace varnok::storage
