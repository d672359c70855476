// Files read once from start to end, or grown at their end only: the check of
// a download folder reads every file it names, and the folder's ledger grows
// by one line per downloaded file. Also the two facts about a file that the
// ledger keeps beside it: its modification time and the hidden mark.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace varnok::platform {

// What one look at a file tells: its size, and when its content last changed.
struct FileStamp {
  int64_t size = 0;      // bytes
  int64_t modified = 0;  // nanoseconds since 1970-01-01 UTC
};
// The stamp of what `path` leads to, in one call to the system. Times have
// the system's resolution: 1 ns on Linux file systems, 100 ns on NTFS. Kind
// NotFound when nothing stands there.
[[nodiscard]] Result<FileStamp> fileStamp(const std::string& path);

// Gives the file at `path` the system's hidden mark where there is one
// (Windows). Elsewhere a name that starts with "." is hidden by convention and
// nothing is done.
[[nodiscard]] Result<void> markHidden(const std::string& path);
// Whether file browsers hide `path`: the hidden mark on Windows, a name that
// starts with "." elsewhere.
[[nodiscard]] bool isHidden(const std::string& path);

// A file read from its start to its end, once.
class SequentialFile {
 public:
  virtual ~SequentialFile() = default;
  // Up to `size` bytes from where the last read stopped; 0 at the end.
  [[nodiscard]] virtual Result<size_t> read(char* data, size_t size) = 0;
};
// Opens the regular file `path` leads to (links are followed) for reading
// only, so that a file on read-only media or without write permission opens.
// Nothing stands there: kind NotFound. Anything but a regular file (a folder,
// a device, a FIFO) fails with "<path>: not a regular file" before a byte is
// read; opening never waits. The bytes read are let go from the system's cache
// as the reading passes them (a check of hundreds of GB keeps what other
// programs had cached).
[[nodiscard]] Result<std::unique_ptr<SequentialFile>> openSequential(const std::string& path);

// A file of the program that grows by whole records at its end.
class AppendFile {
 public:
  virtual ~AppendFile() = default;
  // Writes all of `data` at the current end of the file, in one system call
  // where the system allows. Not flushed to disk: what returned survives a
  // crash of the program, not necessarily one of the whole system. After a
  // failure the file may end with part of `data`.
  [[nodiscard]] virtual Result<void> append(std::string_view data) = 0;
};
// Opens the regular file at `path` for appending, without creating it. Fails
// when nothing stands there, and when a link, a folder or anything else but a
// regular file does: records are never written through a link.
[[nodiscard]] Result<std::unique_ptr<AppendFile>> openForAppend(const std::string& path);

}  // namespace varnok::platform
