// An in-memory file that logs what is done to it, in order (writes, the start
// and end of each flush, cache drops), for tests of the order of effects. A
// flush can be held until the test lets it end, and chosen operations fail.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/filesystem.h"

namespace varnok::test {

class LoggedFile final : public platform::RandomAccessFile {
 public:
  enum class Kind { Write, SyncBegin, SyncEnd, Drop };
  struct Op {
    Kind kind;
    int64_t offset = 0;
    int64_t length = 0;
  };

  // Flushes wait in sync() until releaseSync() lets one end.
  void holdSyncs() {
    std::scoped_lock lock(mu_);
    holding_ = true;
  }
  void releaseSync() {
    std::scoped_lock lock(mu_);
    ++released_;
    changed_.notify_all();
  }
  // Write number `n` (counting from 1) and every later one fail.
  void failWritesFrom(int n) {
    std::scoped_lock lock(mu_);
    failWritesFrom_ = n;
  }
  void failSyncs() {
    std::scoped_lock lock(mu_);
    failSyncs_ = true;
  }

  // Waits (up to a generous deadline, for a test that would otherwise hang)
  // until `done` holds for the log; returns whether it did.
  bool waitFor(const std::function<bool(const std::vector<Op>&)>& done) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return done(log_); });
  }
  static size_t count(const std::vector<Op>& log, Kind kind) {
    size_t n = 0;
    for (const Op& op : log) n += op.kind == kind;
    return n;
  }

  std::vector<Op> log() const {
    std::scoped_lock lock(mu_);
    return log_;
  }
  std::string content() const {
    std::scoped_lock lock(mu_);
    return content_;
  }

  Result<void> writeAt(int64_t offset, const char* data, size_t size) override {
    std::scoped_lock lock(mu_);
    if (failWritesFrom_ && ++writes_ >= *failWritesFrom_) {
      return fail("write: No space left on device", ErrorKind::LocalIO);
    }
    const size_t end = static_cast<size_t>(offset) + size;
    if (content_.size() < end) content_.resize(end);
    content_.replace(static_cast<size_t>(offset), size, data, size);
    append({Kind::Write, offset, static_cast<int64_t>(size)});
    return {};
  }
  Result<size_t> readAt(int64_t offset, char* data, size_t size) override {
    std::scoped_lock lock(mu_);
    if (offset >= static_cast<int64_t>(content_.size())) return size_t{0};
    const size_t n = std::min(size, content_.size() - static_cast<size_t>(offset));
    content_.copy(data, n, static_cast<size_t>(offset));
    return n;
  }
  Result<void> truncate(int64_t size) override {
    std::scoped_lock lock(mu_);
    content_.resize(static_cast<size_t>(size));
    return {};
  }
  Result<int64_t> size() override {
    std::scoped_lock lock(mu_);
    return static_cast<int64_t>(content_.size());
  }
  Result<void> sync() override {
    std::unique_lock lock(mu_);
    append({Kind::SyncBegin});
    if (holding_) {
      const int mine = ++syncs_;
      changed_.wait_for(lock, std::chrono::seconds(10), [&] { return released_ >= mine; });
    }
    append({Kind::SyncEnd});
    if (failSyncs_) return fail("fsync: Input/output error", ErrorKind::LocalIO);
    return {};
  }
  void dropCache(int64_t offset, int64_t length) override {
    std::scoped_lock lock(mu_);
    append({Kind::Drop, offset, length});
  }
  Result<void> renameTo(const std::string&) override { return {}; }

 private:
  void append(Op op) {
    log_.push_back(op);
    changed_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string content_;               // guarded by mu_
  std::vector<Op> log_;               // guarded by mu_
  bool holding_ = false;              // guarded by mu_
  int syncs_ = 0;                     // guarded by mu_: flushes begun while holding
  int released_ = 0;                  // guarded by mu_
  std::optional<int> failWritesFrom_;  // guarded by mu_
  int writes_ = 0;                    // guarded by mu_
  bool failSyncs_ = false;            // guarded by mu_
};

}  // namespace varnok::test
