// The storage connection of one login: client, bucket, download folder and the
// outcome record of the current task.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "oss/client.h"
#include "storage/progress.h"

namespace varnok::console {
class LineReader;
}
namespace varnok::platform {
class FileSystem;
}

namespace varnok::storage {

struct OSSDownloader {
  std::unique_ptr<oss::Client> client;  // owned; used by every request of this login
  std::string bucket;
  std::string downloadDir;  // as the user chose it, possibly relative
  std::shared_ptr<DownloadStats> stats;  // the current task's record; null before the first

  // Where the restart question reads its answer (the program's one line reader,
  // so that lines typed ahead are not lost); not owned. Null, or the end of
  // its input, answers "n".
  console::LineReader* reader = nullptr;
  // Pause between attempts; tests replace it so that they do not sleep.
  std::function<void(std::chrono::seconds)> pause;
  // Every file operation of the task and its downloads; not owned. Null:
  // platform::defaultFileSystem(). Tests put a faulty one here.
  platform::FileSystem* fileSystem = nullptr;

  // Probes `prefix`, lists its level with delimiter "/" across every page,
  // clears the screen and prints the numbered menu. Returns folder prefixes,
  // then file keys, in display order. On failure prints nothing.
  [[nodiscard]] Result<std::vector<std::string>> listFolders(const std::string& prefix) const;

  // Downloads every object under `prefix` into downloadDir (see download_task.cpp).
  // Returns the cancellation error unchanged when `ctx` is cancelled before the
  // task, between files or during a file (temporary files then stay for a
  // later task); the checkpoint folder is removed on every way out once made.
  [[nodiscard]] Result<void> downloadFiles(const CancelContext& ctx, const std::string& prefix);
};

// Makes the connection; sends nothing and never fails.
std::unique_ptr<OSSDownloader> newOSSDownloader(const std::string& region,
                                                const std::string& accessKeyID,
                                                const std::string& accessKeySecret,
                                                const std::string& bucket);

}  // namespace varnok::storage
