// The per-user download history: which local folder each source path went to.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace varnok::platform {
class FileSystem;
}

namespace varnok::history {

struct DownloadHistory {
  std::string SourcePath;  // "source_path"
  std::string LocalPath;   // "local_path"
  std::string LastUsed;    // "last_used", RFC 3339 local time
};

struct DownloadHistoryList {
  std::vector<DownloadHistory> Histories;  // "histories"
};

// Why a text cannot serve as a local folder path.
enum class LocalPathProblem {
  None,
  Empty,
  NulByte,  // the system would cut the path at it
  NotUtf8,  // paths are UTF-8 throughout; the history would store U+FFFD
};
LocalPathProblem checkLocalPath(std::string_view path);

// What the history remembers for one source path.
struct RememberedLocalPath {
  std::string lastLocalPath;  // empty when nothing is remembered
  bool exists = false;        // whether a usable path is remembered

  bool operator==(const RememberedLocalPath&) const = default;
};

// Every operation reads and writes the history's files through `fileSystem`
// (home folder, per-user folder, the file itself), which is borrowed for the
// call; the store keeps nothing between calls.

// "<home>/.varnok_virorivi", created (0755) when missing.
[[nodiscard]] Result<std::string> getConfigDir(platform::FileSystem& fileSystem);
// The file must be a regular file (or a link to one) of at most 32 MiB;
// anything else fails the load, like a damaged file.
[[nodiscard]] Result<DownloadHistoryList> loadDownloadHistory(platform::FileSystem& fileSystem);
// Replaces the file atomically; a failed save leaves the previous file intact.
// The file keeps its mode (a new one: 0644 less the umask), a link to it is
// written through, and temporary files of killed saves are removed.
[[nodiscard]] Result<void> saveDownloadHistory(platform::FileSystem& fileSystem,
                                               const DownloadHistoryList& list);
// Refuses a `localPath` that checkLocalPath finds unusable.
[[nodiscard]] Result<void> addDownloadHistory(platform::FileSystem& fileSystem,
                                              const std::string& sourcePath,
                                              const std::string& localPath);
// The remembered local path, or nothing (an empty path, exists false) on any
// failure and when the first entry for `sourcePath` holds an unusable path.
RememberedLocalPath getLocalPathForSource(platform::FileSystem& fileSystem,
                                          const std::string& sourcePath);

// `when` in the form of "last_used": RFC 3339 local time with whole seconds
// and the zone offset ("Z" at offset zero). Not for concurrent calls (the C
// library's local time).
std::string localTimestamp(std::time_t when);

// The file's bytes for `list` (exposed for tests).
std::string encodeDownloadHistory(const DownloadHistoryList& list);
// A history is a JSON object with "histories" (any letter case) as an array of
// entries or null; anything else, "{}" and "null" included, fails.
[[nodiscard]] Result<DownloadHistoryList> decodeDownloadHistory(const std::string& text);

}  // namespace varnok::history
