// File-system services. Paths are UTF-8 std::string throughout the program and
// are converted to the OS form only inside the platform files. The program's
// code reaches the disk through a FileSystem (defaultFileSystem() is the real
// one); the system calls behind it are the platform's own
// (platform/filesystem_internal.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "platform/file_streams.h"

namespace varnok::platform {

// What stands at a path itself (a link is not followed).
enum class PathKind { None, File, Folder, Link, Other };

// One name in a folder and what stands there (a link is not followed).
struct FolderEntry {
  std::string name;  // UTF-8, without the folder
  PathKind kind = PathKind::None;
};

// Saves successive versions of one file of the program (a resume record):
// each save replaces the last atomically, as FileSystem::writeFileAtomic
// does. Where the system can swap two names at once (Linux), the file a save
// replaced stays open beside the path, under a temporary name, and takes the
// next version: a save then frees no disk blocks, so it never waits while a
// disk that trims freed blocks at once does so. That spare is removed when
// the object is destroyed; one a killed process left is removed when the
// next object for the same path is opened. Not safe for two threads at once.
class ReplacingFile {
 public:
  virtual ~ReplacingFile() = default;
  [[nodiscard]] virtual Result<void> save(const std::string& content) = 0;
};

// The name of the file whose save (writeFileAtomic, a ReplacingFile) left the
// temporary file named `name` beside it ("<that name>.tmp-<pid>-<n>-<n>"), or
// nullopt when `name` is not of that form.
std::optional<std::string> savedFileOfTempName(std::string_view name);

// A file opened for positional reads and writes. Not copyable.
// Thread safety: readAt/writeAt may be called from several threads at once.
class RandomAccessFile {
 public:
  virtual ~RandomAccessFile() = default;
  // Writes all `size` bytes at `offset`.
  [[nodiscard]] virtual Result<void> writeAt(int64_t offset, const char* data, size_t size) = 0;
  // Reads up to `size` bytes at `offset`; returns the count read (0 at the end).
  [[nodiscard]] virtual Result<size_t> readAt(int64_t offset, char* data, size_t size) = 0;
  [[nodiscard]] virtual Result<void> truncate(int64_t size) = 0;
  [[nodiscard]] virtual Result<int64_t> size() = 0;
  // Waits until the file's bytes and size are on disk.
  [[nodiscard]] virtual Result<void> sync() = 0;
  // Lets the system drop its cached copy of the `length` bytes at `offset`:
  // a large download then keeps little of itself in memory, instead of
  // pushing out what other programs had cached. Bytes not yet on disk stay
  // cached (their writing out may start). A hint, which may do nothing; what
  // the file holds is unchanged.
  virtual void dropCache(int64_t offset, int64_t length) {
    (void)offset;
    (void)length;
  }
  // Gives this very file the name `to`, replacing a file standing there, and
  // nothing else: when the path it was opened at names another file by now
  // (another process removed or replaced it), fails (LocalIO) and moves
  // nothing. The device (volume) and file id of the path are compared with
  // the open file's just before the rename; Windows then renames through the
  // open handle (which work files open with delete access for it). The file
  // stays open under its new name.
  // On Windows another program may hold the file at `to` open without leave
  // to replace it (a spreadsheet, a sync tool, a scanner): the rename then
  // waits for it with growing pauses, about 30 s in all, each ended early by
  // `stop` (the rename then fails with the cancellation error), and fails
  // with kind Transient, saying that the file is in use by another program.
  [[nodiscard]] virtual Result<void> renameTo(
      const std::string& to, const CancelContext& stop = CancelContext::never()) = 0;
};

// A lock on a file that one holder at a time has, across processes. Held
// until the object is destroyed, which removes the file, or until the process
// ends: the system then releases it, after a kill too, and the file left
// behind is taken over by the next holder. Not copyable.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

struct LockAttempt {
  std::unique_ptr<FileLock> lock;  // the lock, when it was free
  // Otherwise: the process id its holder wrote into the file, when readable.
  std::optional<int64_t> holder;
};

// The file operations of the program (the downloader, the download task, the
// ledger, the folder lock, the check of a folder, the history and the dialogue), behind one seam so
// that tests can put faults between the program and the disk (leveldb's Env,
// ninja's DiskInterface). The platform decides file modes: 0644 for the files
// the program writes, on systems with POSIX modes.
// Thread safety: implementations must allow calls from several threads at once.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Creates `path` and missing parents with permissions 0755; an existing
  // folder is fine. A file standing in the way is an error.
  [[nodiscard]] virtual Result<void> createDirectories(const std::string& path) = 0;
  // Size in bytes of whatever stands at `path` (a folder included); an error
  // when nothing does.
  [[nodiscard]] virtual Result<int64_t> fileSize(const std::string& path) = 0;
  // Whether a folder stands at `path`, or a link that leads to one.
  [[nodiscard]] virtual bool isDirectory(const std::string& path) = 0;
  // Fails only when the lookup itself fails (for instance a file where a
  // folder of the path must be is None, not an error).
  [[nodiscard]] virtual Result<PathKind> pathKind(const std::string& path) = 0;
  // True when the system cannot name `path` at all: an element longer than
  // the system allows for one name, or the whole path (made absolute) longer
  // than the system allows for a path.
  [[nodiscard]] virtual bool pathTooLong(const std::string& path) = 0;
  // The name under which what stands at `path` is listed in its folder.
  // Windows gives many entries a second, short name ("REPORT~1.CSV" for
  // "REPORT-FINAL.CSV") by which the whole path can name them too; for such a
  // path this is the entry's long name, which differs from the last element
  // of `path`. The last element itself when nothing stands there, when the
  // lookup fails, or on systems with one name per entry (POSIX, where the
  // name is exact). A name in another letter case only is the same entry on
  // Windows and comes back as the folder lists it.
  [[nodiscard]] virtual std::string entryName(const std::string& path);
  // The whole of `path` when it is a regular file (a link to one is followed)
  // of at most `maxBytes` bytes, or nullopt when nothing stands there.
  // Anything else there (a folder, a device such as /dev/zero, a FIFO, a
  // socket) fails with "<path>: not a regular file", and a larger file with
  // "<path>: larger than <maxBytes> bytes", before its content is read. Never
  // blocks on opening.
  [[nodiscard]] virtual Result<std::optional<std::string>> readRegularFileCapped(
      const std::string& path, size_t maxBytes) = 0;
  // A file of the program (a resume record), replaced often: writes `content`
  // to a temporary file beside `path` and renames it over `path`, without a
  // flush (a crash of the program leaves the old or the new content; a crash
  // of the system may leave either, or a damaged file, which the reader must
  // be able to tell). On failure the previous file is left untouched and the
  // temporary file is removed. A link standing at `path` is replaced, not
  // written through.
  [[nodiscard]] virtual Result<void> writeFileAtomic(const std::string& path,
                                                     const std::string& content) = 0;
  // A file of the program saved again and again (a resume record). By
  // default each save goes through writeFileAtomic above.
  [[nodiscard]] virtual std::unique_ptr<ReplacingFile> replacingFile(const std::string& path);
  // A file of the user (the history), replaced as writeFileAtomic does but
  // flushed to disk before the rename, and the rename itself after it: a
  // symbolic link at `path` is followed and the file it leads to is replaced
  // (the link stays a link); the replaced file keeps its permission bits; a
  // new file gets the platform's mode less the process's umask.
  [[nodiscard]] virtual Result<void> replaceUserFileAtomic(const std::string& path,
                                                           const std::string& content) = 0;
  // Removes temporary files that saves of `path` (writeFileAtomic,
  // replaceUserFileAtomic) left beside it when their process was killed:
  // regular files named "<name of path>.tmp-<pid>-<n>-<n>" whose process no
  // longer runs and that are over a minute old, or that are over an hour old
  // whatever their process (the pid may have been reused). `now` is the
  // current time in Unix seconds. Returns how many were removed; a file that
  // cannot be removed is left alone.
  virtual int removeStaleTempFiles(const std::string& path, int64_t now) = 0;
  // Renames, replacing an existing target file.
  [[nodiscard]] virtual Result<void> renameFile(const std::string& from, const std::string& to) = 0;
  // Removes a file; a missing file is not an error.
  [[nodiscard]] virtual Result<void> removeFile(const std::string& path) = 0;
  // Removes a folder tree; a missing folder is not an error.
  [[nodiscard]] virtual Result<void> removeAll(const std::string& path) = 0;
  // Removes the folder at `path` when nothing is in it; a folder with
  // anything in it, or no folder there, stays as it is. Returns whether it
  // went.
  virtual bool removeEmptyFolder(const std::string& path) = 0;
  // The names in the folder at `path` ("." and ".." left out), in no set
  // order. Fails (LocalIO) when no folder can be read there.
  [[nodiscard]] virtual Result<std::vector<FolderEntry>> listFolder(const std::string& path) = 0;
  // `path` resolved against the current working folder and normalised
  // lexically (no "." or ".." elements, no doubled separators).
  [[nodiscard]] virtual Result<std::string> absolutePath(const std::string& path) = 0;
  // The user's home folder (HOME on POSIX, the profile folder on Windows).
  [[nodiscard]] virtual Result<std::string> homeDir() = 0;
  // Creates a new, empty file at `path` for reading and writing (read and
  // write for its owner, readable by others, as the platform sets it). Fails
  // when anything stands there already, a symbolic link included: a work file
  // is never written through a link someone planted.
  [[nodiscard]] virtual Result<std::unique_ptr<RandomAccessFile>> createNewFile(
      const std::string& path) = 0;
  // Opens the regular file at `path` for reading and writing, without
  // creating or truncating it. Fails when nothing stands there, and when a
  // symbolic link, a folder or anything else but a regular file does.
  [[nodiscard]] virtual Result<std::unique_ptr<RandomAccessFile>> openExistingFile(
      const std::string& path) = 0;
  // The stamp of what `path` leads to, in one call to the system. Times have
  // the system's resolution: 1 ns on Linux file systems, 100 ns on NTFS. Kind
  // NotFound when nothing stands there.
  [[nodiscard]] virtual Result<FileStamp> fileStamp(const std::string& path) = 0;
  // Gives the file at `path` the system's hidden mark where there is one
  // (Windows). Elsewhere a name that starts with "." is hidden by convention
  // and nothing is done.
  [[nodiscard]] virtual Result<void> markHidden(const std::string& path) = 0;
  // Opens the regular file at `path` for appending, without creating it.
  // Fails when nothing stands there, and when a link, a folder or anything
  // else but a regular file does: records are never written through a link.
  [[nodiscard]] virtual Result<std::unique_ptr<AppendFile>> openForAppend(
      const std::string& path) = 0;
  // Opens the regular file `path` leads to (links are followed) for reading
  // once from its start to its end, read-only, so that a file on read-only
  // media or without write permission opens. Nothing stands there: kind
  // NotFound. Anything but a regular file (a folder, a device, a FIFO) fails
  // with "<path>: not a regular file" before a byte is read; opening never
  // waits. The bytes read are let go from the system's cache as the reading
  // passes them (a check of hundreds of GB keeps what other programs had
  // cached).
  [[nodiscard]] virtual Result<std::unique_ptr<SequentialFile>> openSequential(
      const std::string& path) = 0;
  // Takes the lock of the file at `path` without waiting: creates the file
  // (as createNewFile would) when nothing stands there, locks it and writes
  // this process's id into it. The file belongs to the program: a link or
  // anything else but a regular file standing there is removed first, never
  // followed. Fails (LocalIO) when the file cannot be made or the system
  // cannot lock it (some network file systems); a lock another holder has is
  // no failure.
  [[nodiscard]] virtual Result<LockAttempt> tryLockFile(const std::string& path) = 0;
};

// The real file system, on the system calls of filesystem_internal.h. Lives
// for the whole process; safe from any thread.
FileSystem& defaultFileSystem();

}  // namespace varnok::platform
