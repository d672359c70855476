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

// What one look at a file tells (FileSystem::fileStamp): its size, and when
// its content last changed.
struct FileStamp {
  int64_t size = 0;      // bytes
  int64_t modified = 0;  // nanoseconds since 1970-01-01 UTC
};

// Whether file browsers hide `path`: the hidden mark on Windows, a name that
// starts with "." elsewhere.
[[nodiscard]] bool isHidden(const std::string& path);

// Whether the mode bits of the file at `path` let users other than its owner
// read it (POSIX: group or other read). False on Windows, whose files carry
// access lists rather than mode bits, and when nothing can be told.
[[nodiscard]] bool readableByOthers(const std::string& path);

// A file read from its start to its end, once (FileSystem::openSequential).
class SequentialFile {
 public:
  virtual ~SequentialFile() = default;
  // Up to `size` bytes from where the last read stopped; 0 at the end.
  [[nodiscard]] virtual Result<size_t> read(char* data, size_t size) = 0;
};

// A file of the program that grows by whole records at its end
// (FileSystem::openForAppend).
class AppendFile {
 public:
  virtual ~AppendFile() = default;
  // Writes all of `data` at the current end of the file, in one system call
  // where the system allows. Not flushed to disk: what returned survives a
  // crash of the program, not necessarily one of the whole system. After a
  // failure the file may end with part of `data`.
  [[nodiscard]] virtual Result<void> append(std::string_view data) = 0;
};

}  // namespace varnok::platform
