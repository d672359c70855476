// Flushes the temporary file of a multipart download while its parts arrive,
// and lets the system drop the cached copy of each part once it is on disk.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace varnok::platform {
class RandomAccessFile;
}

namespace varnok::oss {

// The file is flushed on a thread of its own as parts finish, so that the
// flush before the rename finds little left to do: writing the bytes out early
// is not enough, since a disk that caches writes takes as long again to empty
// its cache at the flush. A part's cache is dropped only after a flush that
// began after the part's last write has ended; parts that finish while a flush
// runs wait for the next one. So a download of hundreds of GB keeps a few
// parts in memory, leaves alone what other programs had cached, and the memory
// its writes need comes back from its own flushed parts.
// Thread safety: written() may be called from any thread; start() and finish()
// by the owner.
class PartFlusher {
 public:
  // `file` must outlive the flusher.
  explicit PartFlusher(platform::RandomAccessFile& file);
  // Ends the thread as finish() does.
  ~PartFlusher();
  PartFlusher(const PartFlusher&) = delete;
  PartFlusher& operator=(const PartFlusher&) = delete;

  // Starts the flushing thread. A failed flush ends the flushing and is
  // passed to `onFailure` on that thread: the system may report a lost write
  // only once, so the download must fail rather than trust the final flush.
  // When the system refuses a thread, nothing is flushed here and the final
  // flush does it all.
  void start(std::function<void(const Error&)> onFailure);
  // The `length` bytes at `offset` (a part) had their last write.
  void written(int64_t offset, int64_t length);
  // Ends the flushing and waits for a flush in progress. What is left is the
  // final flush's to do, or nobody's after a failure or an interrupt.
  void finish();

 private:
  void run(std::stop_token token);

  platform::RandomAccessFile& file_;
  std::function<void(const Error&)> onFailure_;  // set before the thread starts
  std::mutex mu_;
  std::condition_variable_any news_;
  // guarded by mu_: (offset, length) of parts written since the last flush began
  std::vector<std::pair<int64_t, int64_t>> unflushed_;
  bool done_ = false;  // guarded by mu_
  std::jthread thread_;
};

}  // namespace varnok::oss
