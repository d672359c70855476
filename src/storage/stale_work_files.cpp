/*
 * Clears leftovers of earlier runs in two independent passes, one over the checkpoint folder and
 * one over the folders of the planned files. Both list a folder before deleting from it and drop
 * the result of each deletion. The second pass deletes a temporary file only when its name leads
 * back to a planned file's record.
 */
#include "storage/stale_work_files.h"

#include <utility>

#include "oss/checkpoint.h"
#include "platform/filesystem.h"
#include "storage/folder_lock.h"
#include "storage/local_path.h"

namespace varnok::storage {

void clearCheckpointFolder(platform::FileSystem& fileSystem, const std::string& checkpointDir) {
  auto kind = fileSystem.pathKind(checkpointDir);
  if (!kind || *kind != platform::PathKind::Folder) return;
  auto entries = fileSystem.listFolder(checkpointDir);
  if (!entries) return;
  bool locked = false;
  for (const platform::FolderEntry& entry : *entries) {
    locked |= entry.name == kFolderLockName && entry.kind == platform::PathKind::File;
  }
  // Removing the folder whole would take the lock file along, so that shortcut is only for a
  // folder without one.
  if (!locked) {
    (void)fileSystem.removeAll(checkpointDir);
    return;
  }
  for (const platform::FolderEntry& entry : *entries) {
    if (entry.name == kFolderLockName) continue;
    (void)fileSystem.removeAll(joinPath(checkpointDir, entry.name));
  }
}

void removeStaleWorkFiles(platform::FileSystem& fileSystem, const std::vector<PlannedFile>& files,
                          const LocalNames& listedPaths) {
  std::set<std::string> folders;
  // A set, so "a/x" and "a/y" cause one listing of "a".
  for (const PlannedFile& file : files) folders.insert(parentPath(file.localPath));
  // (temporary file, the file whose save left it); rare, so the record names
  // are worked out only when there are any.
  std::vector<std::pair<std::string, std::string>> leftovers;
  for (const std::string& folder : folders) {
    auto entries = fileSystem.listFolder(folder);
    if (!entries) continue;  // not made yet: nothing in it
    for (const platform::FolderEntry& entry : *entries) {
      if (entry.kind != platform::PathKind::File) continue;
      if (auto saved = platform::savedFileOfTempName(entry.name)) {
        leftovers.emplace_back(joinPath(folder, entry.name), joinPath(folder, *saved));
      }
    }
  }
  if (leftovers.empty()) return;
  std::set<std::string> records;
  for (const PlannedFile& file : files) {
    records.insert(oss::checkpointPathFor(workPathFor(file.localPath, listedPaths)));
  }
  // Paths are compared as text, so joinPath must spell a record as checkpointPathFor does. The
  // second test spares a listed object whose own name looks like a temporary file's.
  for (const auto& [temp, saved] : leftovers) {
    if (records.contains(saved) && !listedPaths.contains(temp)) (void)fileSystem.removeFile(temp);
  }
}

}  // namespace varnok::storage
