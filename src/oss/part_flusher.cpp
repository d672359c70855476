/*
 * A single thread loops between waiting for finished parts and syncing the file, while written()
 * only queues a range under the lock.
 */
#include "oss/part_flusher.h"

#include <system_error>

#include "platform/filesystem.h"

namespace varnok::oss {

PartFlusher::PartFlusher(platform::RandomAccessFile& file) : file_(file) {}

PartFlusher::~PartFlusher() { finish(); }

void PartFlusher::start(std::function<void(const Error&)> onFailure) {
  onFailure_ = std::move(onFailure);
  try {
    thread_ = std::jthread([this](std::stop_token token) { run(std::move(token)); });
  } catch (const std::system_error&) {
    // The flush before the rename does all the flushing.
  }
}

void PartFlusher::written(int64_t offset, int64_t length) {
  std::scoped_lock lock(mu_);
  unflushed_.emplace_back(offset, length);
  news_.notify_one();
}

void PartFlusher::finish() {
  {
    std::scoped_lock lock(mu_);
    done_ = true;
    news_.notify_one();
  }
  if (thread_.joinable()) thread_.join();
}

void PartFlusher::run(std::stop_token token) {
  std::unique_lock lock(mu_);
  for (;;) {
    news_.wait(lock, token, [this] { return !unflushed_.empty() || done_; });
    // done_ wins over queued ranges: after finish() they are neither synced nor dropped from the
    // cache here.
    if (done_ || token.stop_requested()) return;
    // Taken before the flush begins: only these parts' writes are all behind it.
    const auto flushing = std::exchange(unflushed_, {});
    // The lock is released for the sync and the cache drops, so written() never waits for the
    // disk; ranges it queues meanwhile stay in unflushed_ for the next turn.
    lock.unlock();
    if (auto synced = file_.sync(); !synced) {
      onFailure_(synced.error());
      return;
    }
    for (const auto& [offset, length] : flushing) file_.dropCache(offset, length);
    lock.lock();
  }
}

}  // namespace varnok::oss
