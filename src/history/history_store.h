// The per-user download history: which local folder each source path went to.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace varnok::history {

struct DownloadHistory {
  std::string SourcePath;  // "source_path"
  std::string LocalPath;   // "local_path"
  std::string LastUsed;    // "last_used", RFC 3339 local time
};

struct DownloadHistoryList {
  std::vector<DownloadHistory> Histories;  // "histories"
};

// "<home>/.varnok_virorivi", created (0755) when missing.
[[nodiscard]] Result<std::string> getConfigDir();
[[nodiscard]] Result<DownloadHistoryList> loadDownloadHistory();
// Replaces the file atomically; a failed save leaves the previous file intact.
[[nodiscard]] Result<void> saveDownloadHistory(const DownloadHistoryList& list);
[[nodiscard]] Result<void> addDownloadHistory(const std::string& sourcePath,
                                              const std::string& localPath);
// The remembered local path and true, or ("", false) on any failure.
std::pair<std::string, bool> getLocalPathForSource(const std::string& sourcePath);

// The file's bytes for `list` (exposed for tests).
std::string encodeDownloadHistory(const DownloadHistoryList& list);
[[nodiscard]] Result<DownloadHistoryList> decodeDownloadHistory(const std::string& text);

}  // namespace varnok::history
