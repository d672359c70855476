// The emulator's calls into the operating system for files, file names, the
// process and its stop: os_shim_posix.cpp or os_shim_win32.cpp, picked by the
// build. Paths are std::filesystem paths; texts are UTF-8.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace oss_emulator::os {

// An open file: a descriptor on POSIX, a HANDLE on Windows; kNoFile when none.
using NativeFile = intptr_t;
inline constexpr NativeFile kNoFile = -1;

// What the object store needs to know of a file. `changeNs` is a time that
// changes when the file is replaced (ctime on POSIX, the creation time on
// Windows); `dev` and `ino` are 0 where a cheap call cannot tell them.
struct FileStat {
  bool regular = false;
  uint64_t dev = 0, ino = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;  // since the Unix epoch
  int64_t changeNs = 0;
};

// Owns a NativeFile and closes it.
class File {
 public:
  explicit File(NativeFile f = kNoFile) : f_(f) {}
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  NativeFile get() const { return f_; }
  bool valid() const { return f_ != kNoFile; }
  // Closes the file now.
  void reset();

 private:
  NativeFile f_;
};

NativeFile openForReading(const std::filesystem::path& path);
// Creates the file, or empties an existing one.
NativeFile openForWriting(const std::filesystem::path& path);
// Creates the file, or opens an existing one for appending.
NativeFile openForAppending(const std::filesystem::path& path);
// The error of the last failed open, as text.
std::string lastErrorText();

bool statFile(NativeFile file, FileStat* st);
// Of the file at `path`, following links. The same fields as statFile gives
// for the same file, so that the two compare.
bool statPath(const std::filesystem::path& path, FileStat* st);
// Up to `size` bytes at `offset`; the count read, 0 at the end, -1 on error.
int64_t readAt(NativeFile file, char* buffer, size_t size, int64_t offset);
bool writeAll(NativeFile file, std::string_view data);

// Renames `from` over `to`, replacing it even while a reader holds it open.
bool replaceFile(const std::filesystem::path& from, const std::filesystem::path& to);
void removeFile(const std::filesystem::path& path);

// An object key's folder segment as a file name, and back. POSIX: as it is.
// Windows: bytes no Windows name can hold ("<>:\"\\|?*", control bytes, bytes
// that are not UTF-8, a trailing dot or blank) and "%" become "%XX", so that
// every key the service allows has a file and two keys never share one.
std::string encodeName(std::string_view segment);
std::string decodeName(std::string_view fileName);

uint64_t processId();

// Blocks until the process is asked to stop: SIGINT or SIGTERM on POSIX,
// Ctrl-C, Ctrl-Break or the console's close on Windows. prepareStopWait()
// must run before any thread starts.
void prepareStopWait();
void waitForStopRequest();

}  // namespace oss_emulator::os
