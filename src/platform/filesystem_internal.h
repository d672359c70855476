// The system calls behind the real file system (defaultFileSystem()), for the
// platform files and their tests. Everything else reaches them through a
// platform::FileSystem. A function named as a FileSystem method has that
// method's contract, with the differences said here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/file_streams.h"
#include "platform/filesystem.h"

namespace varnok::platform {

[[nodiscard]] Result<void> createDirectories(const std::string& path);
[[nodiscard]] Result<int64_t> fileSize(const std::string& path);
[[nodiscard]] bool isDirectory(const std::string& path);
[[nodiscard]] bool exists(const std::string& path);
// The whole file, or nullopt when it does not exist; other failures are errors.
[[nodiscard]] Result<std::optional<std::string>> readFileIfExists(const std::string& path);
[[nodiscard]] Result<std::optional<std::string>> readRegularFileCapped(const std::string& path,
                                                                     size_t maxBytes);
// Whether a replaced file must survive a crash of the whole system, or only
// one of the program.
enum class Flush {
  // Flushed to disk before the rename, and the rename itself after it.
  ToDisk,
  // Not flushed: a crash of the program leaves the old or the new content;
  // a crash of the system may leave either, or a damaged file, which the
  // reader must be able to tell (a record with its own integrity check).
  None,
};
// Writes `content` to a temporary file beside `path`, flushes it as `flush`
// says and renames it over `path`; the new file gets `mode` (e.g. 0644). On
// failure the previous file is left untouched and the temporary file is
// removed. A link standing at `path` is replaced, not written through.
[[nodiscard]] Result<void> writeFileAtomic(const std::string& path, const std::string& content,
                                           int mode, Flush flush = Flush::ToDisk);
// A new file gets `newFileMode` less the process's umask.
[[nodiscard]] Result<void> replaceUserFileAtomic(const std::string& path,
                                                 const std::string& content, int newFileMode);
int removeStaleTempFiles(const std::string& path, int64_t now);
// The real file system's ReplacingFile; new files get `mode`.
[[nodiscard]] std::unique_ptr<ReplacingFile> openReplacingFile(const std::string& path, int mode);
[[nodiscard]] Result<void> renameFile(const std::string& from, const std::string& to);
[[nodiscard]] Result<void> removeFile(const std::string& path);
[[nodiscard]] Result<void> removeAll(const std::string& path);
bool removeEmptyFolder(const std::string& path);
[[nodiscard]] Result<std::string> absolutePath(const std::string& path);
[[nodiscard]] Result<std::string> homeDir();

// Opens `path` for reading and writing, creating it (mode 0644) when missing;
// never truncates.
[[nodiscard]] Result<std::unique_ptr<RandomAccessFile>> openRandomAccess(const std::string& path);
[[nodiscard]] Result<std::unique_ptr<RandomAccessFile>> createNewFile(const std::string& path);
[[nodiscard]] Result<std::unique_ptr<RandomAccessFile>> openExistingFile(const std::string& path);

[[nodiscard]] Result<std::vector<FolderEntry>> listFolder(const std::string& path);
[[nodiscard]] Result<PathKind> pathKind(const std::string& path);
[[nodiscard]] bool pathTooLong(const std::string& path);
[[nodiscard]] std::string entryName(const std::string& path);
// The last element of `path`, trailing separators aside ("\\" separates
// too on Windows).
std::string lastElement(const std::string& path);

// Kept beside a file by the ledger (file_streams.h).
[[nodiscard]] Result<FileStamp> fileStamp(const std::string& path);
[[nodiscard]] Result<void> markHidden(const std::string& path);
[[nodiscard]] Result<std::unique_ptr<AppendFile>> openForAppend(const std::string& path);
[[nodiscard]] Result<std::unique_ptr<SequentialFile>> openSequential(const std::string& path);
[[nodiscard]] Result<LockAttempt> tryLockFile(const std::string& path);

}  // namespace varnok::platform
