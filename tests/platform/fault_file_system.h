// A file system that forwards to the real one and fails chosen operations the
// way a disk does: full in the middle of a write, a short write, a failed
// flush or rename, a read error. It keeps a log of the writes, flushes, cache
// drops and renames that reached the disk, in the order they did.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/filesystem.h"

namespace varnok::test {

enum class FaultOp { WriteAt, Sync, ReadAt, Rename, WriteFileAtomic };

struct FileFault {
  FaultOp op = FaultOp::WriteAt;
  std::string pathEnding;  // the fault applies to paths ending with this
  // WriteAt: bytes that reach the file (counted over every write to matching
  // paths) before writes fail. Other operations: matching calls that succeed
  // before calls fail.
  int64_t after = 0;
  // WriteAt: the write that crosses the limit lands its bytes up to the limit
  // before it fails (a short write); otherwise it lands nothing.
  bool shortWrite = false;
  std::string text = "No space left on device";
  // Operations counted by calls: only the first call past `after` fails, as
  // a system reports a lost write to one flush of a file and not again.
  bool once = false;
};

// One operation in the log of a FaultFileSystem.
struct FileOperation {
  enum Kind { Write, Sync, DropCache, Rename, Replace };
  Kind kind = Write;
  std::string path;     // of the file written, flushed, renamed or replaced
  int64_t offset = 0;   // Write, DropCache: the bytes [offset, offset + length)
  int64_t length = 0;
  std::string to;       // Rename: the new name
};

class FaultFileSystem final : public platform::FileSystem {
 public:
  explicit FaultFileSystem(std::vector<FileFault> faults = {}) : faults_(std::move(faults)) {}

  // The operations so far: a write once its bytes landed (a short write with
  // the bytes it landed), a flush as it begins, so that it covers every write
  // logged before it, a cache drop as it is asked for, a rename and a
  // replacement of a whole file (writeFileAtomic) once done.
  std::vector<FileOperation> operations() {
    std::scoped_lock lock(mu_);
    return log_;
  }
  // Waits until `done` holds for the log, for at most `limit`; whether it holds.
  bool waitForLog(const std::function<bool(const std::vector<FileOperation>&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return logged_.wait_for(lock, limit, [&] { return done(log_); });
  }
  void logOperation(FileOperation operation) {
    {
      std::scoped_lock lock(mu_);
      log_.push_back(std::move(operation));
    }
    logged_.notify_all();
  }

  // Run before every write of a file, with its path, offset and size, and as
  // every flush begins (once it is logged), with its path; outside any lock:
  // a test can hold a write or a flush until something happened.
  void setBeforeWrite(std::function<void(const std::string&, int64_t, size_t)> hook) {
    std::scoped_lock lock(mu_);
    beforeWrite_ = std::move(hook);
  }
  void setOnSync(std::function<void(const std::string&)> hook) {
    std::scoped_lock lock(mu_);
    onSync_ = std::move(hook);
  }
  void beforeWrite(const std::string& path, int64_t offset, size_t size) {
    std::function<void(const std::string&, int64_t, size_t)> hook;
    {
      std::scoped_lock lock(mu_);
      hook = beforeWrite_;
    }
    if (hook) hook(path, offset, size);
  }
  void onSync(const std::string& path) {
    std::function<void(const std::string&)> hook;
    {
      std::scoped_lock lock(mu_);
      hook = onSync_;
    }
    if (hook) hook(path);
  }

  void setFaults(std::vector<FileFault> faults) {
    std::scoped_lock lock(mu_);
    faults_ = std::move(faults);
    used_.assign(faults_.size(), 0);
  }

  // Runs before every read of a file, with the file's path and the read's
  // offset, outside any lock: a test can hold a read until something happened.
  void setBeforeRead(std::function<void(const std::string&, int64_t)> hook) {
    std::scoped_lock lock(mu_);
    beforeRead_ = std::move(hook);
  }
  void beforeRead(const std::string& path, int64_t offset) {
    std::function<void(const std::string&, int64_t)> hook;
    {
      std::scoped_lock lock(mu_);
      hook = beforeRead_;
    }
    if (hook) hook(path, offset);
  }

  // Called by the wrapped files: how many of `size` bytes at `path` may be
  // written, and whether the write fails after them.
  std::pair<size_t, std::optional<Error>> admitWrite(const std::string& path, size_t size) {
    std::scoped_lock lock(mu_);
    used_.resize(faults_.size(), 0);
    for (size_t i = 0; i < faults_.size(); ++i) {
      const FileFault& f = faults_[i];
      if (f.op != FaultOp::WriteAt || !path.ends_with(f.pathEnding)) continue;
      const int64_t room = std::max<int64_t>(f.after - used_[i], 0);
      if (static_cast<int64_t>(size) <= room) {
        used_[i] += static_cast<int64_t>(size);
        continue;
      }
      const size_t landed = f.shortWrite ? static_cast<size_t>(room) : 0;
      used_[i] += static_cast<int64_t>(landed);
      return {landed, Error("write " + path + ": " + f.text, ErrorKind::LocalIO)};
    }
    return {size, std::nullopt};
  }

  // For an operation counted by calls: the error when this call must fail.
  std::optional<Error> admitCall(FaultOp op, const std::string& path) {
    // Endings are written with "/"; Windows paths have "\\" as well.
    std::string generic = path;
    std::replace(generic.begin(), generic.end(), '\\', '/');
    std::scoped_lock lock(mu_);
    used_.resize(faults_.size(), 0);
    for (size_t i = 0; i < faults_.size(); ++i) {
      const FileFault& f = faults_[i];
      if (f.op != op || !generic.ends_with(f.pathEnding)) continue;
      const int64_t call = used_[i]++;
      if (call >= f.after && (!f.once || call == f.after)) {
        return Error(path + ": " + f.text, ErrorKind::LocalIO);
      }
    }
    return std::nullopt;
  }

  Result<void> createDirectories(const std::string& path) override {
    return real().createDirectories(path);
  }
  Result<int64_t> fileSize(const std::string& path) override { return real().fileSize(path); }
  bool isDirectory(const std::string& path) override { return real().isDirectory(path); }
  Result<platform::PathKind> pathKind(const std::string& path) override {
    return real().pathKind(path);
  }
  bool pathTooLong(const std::string& path) override { return real().pathTooLong(path); }
  std::string entryName(const std::string& path) override { return real().entryName(path); }
  Result<std::optional<std::string>> readRegularFileCapped(const std::string& path,
                                                           size_t maxBytes) override {
    return real().readRegularFileCapped(path, maxBytes);
  }
  // Runs before every writeFileAtomic, outside any lock.
  void setBeforeAtomicWrite(std::function<void()> hook) {
    std::scoped_lock lock(mu_);
    beforeAtomicWrite_ = std::move(hook);
  }

  Result<void> writeFileAtomic(const std::string& path, const std::string& content) override {
    std::function<void()> hook;
    {
      std::scoped_lock lock(mu_);
      hook = beforeAtomicWrite_;
    }
    if (hook) hook();
    if (auto err = admitCall(FaultOp::WriteFileAtomic, path)) return std::unexpected(*err);
    auto written = real().writeFileAtomic(path, content);
    if (written) {
      logOperation({FileOperation::Replace, path, 0, static_cast<int64_t>(content.size()), {}});
    }
    return written;
  }
  Result<void> replaceUserFileAtomic(const std::string& path,
                                     const std::string& content) override {
    return real().replaceUserFileAtomic(path, content);
  }
  int removeStaleTempFiles(const std::string& path, int64_t now) override {
    return real().removeStaleTempFiles(path, now);
  }
  Result<void> renameFile(const std::string& from, const std::string& to) override {
    if (auto err = admitCall(FaultOp::Rename, to)) return std::unexpected(*err);
    auto moved = real().renameFile(from, to);
    if (moved) logOperation({FileOperation::Rename, from, 0, 0, to});
    return moved;
  }
  Result<void> removeFile(const std::string& path) override { return real().removeFile(path); }
  Result<void> removeAll(const std::string& path) override { return real().removeAll(path); }
  bool removeEmptyFolder(const std::string& path) override {
    return real().removeEmptyFolder(path);
  }
  Result<std::vector<platform::FolderEntry>> listFolder(const std::string& path) override {
    return real().listFolder(path);
  }
  Result<std::string> absolutePath(const std::string& path) override {
    return real().absolutePath(path);
  }
  Result<std::string> homeDir() override { return real().homeDir(); }
  Result<std::unique_ptr<platform::RandomAccessFile>> createNewFile(
      const std::string& path) override {
    return wrap(real().createNewFile(path), path);
  }
  Result<std::unique_ptr<platform::RandomAccessFile>> openExistingFile(
      const std::string& path) override {
    return wrap(real().openExistingFile(path), path);
  }
  Result<platform::FileStamp> fileStamp(const std::string& path) override {
    return real().fileStamp(path);
  }
  Result<void> markHidden(const std::string& path) override { return real().markHidden(path); }
  Result<std::unique_ptr<platform::AppendFile>> openForAppend(const std::string& path) override {
    return real().openForAppend(path);
  }

 private:
  class File final : public platform::RandomAccessFile {
   public:
    File(FaultFileSystem& owner, std::unique_ptr<platform::RandomAccessFile> inner,
         std::string path)
        : owner_(owner), inner_(std::move(inner)), path_(std::move(path)) {}
    Result<void> writeAt(int64_t offset, const char* data, size_t size) override {
      owner_.beforeWrite(path_, offset, size);
      auto [landed, err] = owner_.admitWrite(path_, size);
      if (landed > 0) {
        if (auto w = inner_->writeAt(offset, data, landed); !w) return w;
        owner_.logOperation(
            {FileOperation::Write, path_, offset, static_cast<int64_t>(landed), {}});
      }
      if (err) return std::unexpected(*err);
      return {};
    }
    Result<size_t> readAt(int64_t offset, char* data, size_t size) override {
      owner_.beforeRead(path_, offset);
      if (auto err = owner_.admitCall(FaultOp::ReadAt, path_)) return std::unexpected(*err);
      return inner_->readAt(offset, data, size);
    }
    Result<void> truncate(int64_t size) override { return inner_->truncate(size); }
    void dropCache(int64_t offset, int64_t length) override {
      owner_.logOperation({FileOperation::DropCache, path_, offset, length, {}});
      inner_->dropCache(offset, length);
    }
    Result<int64_t> size() override { return inner_->size(); }
    Result<void> sync() override {
      if (auto err = owner_.admitCall(FaultOp::Sync, path_)) return std::unexpected(*err);
      owner_.logOperation({FileOperation::Sync, path_, 0, 0, {}});
      owner_.onSync(path_);
      return inner_->sync();
    }
    // Counted as a rename to `to`, as renameFile is.
    Result<void> renameTo(const std::string& to, const CancelContext& stop) override {
      if (auto err = owner_.admitCall(FaultOp::Rename, to)) return std::unexpected(*err);
      auto moved = inner_->renameTo(to, stop);
      if (moved) owner_.logOperation({FileOperation::Rename, path_, 0, 0, to});
      return moved;
    }

   private:
    FaultFileSystem& owner_;
    std::unique_ptr<platform::RandomAccessFile> inner_;
    const std::string path_;
  };

  static platform::FileSystem& real() { return platform::defaultFileSystem(); }

  Result<std::unique_ptr<platform::RandomAccessFile>> wrap(
      Result<std::unique_ptr<platform::RandomAccessFile>> opened, const std::string& path) {
    if (!opened) return opened;
    return std::unique_ptr<platform::RandomAccessFile>(
        std::make_unique<File>(*this, std::move(*opened), path));
  }

  std::mutex mu_;
  std::vector<FileFault> faults_;  // guarded by mu_
  std::vector<int64_t> used_;      // guarded by mu_; bytes or calls let through per fault
  std::function<void(const std::string&, int64_t)> beforeRead_;  // guarded by mu_
  std::function<void()> beforeAtomicWrite_;                       // guarded by mu_
  std::function<void(const std::string&, int64_t, size_t)> beforeWrite_;  // guarded by mu_
  std::function<void(const std::string&)> onSync_;                        // guarded by mu_
  std::vector<FileOperation> log_;  // guarded by mu_
  std::condition_variable logged_;  // log_ grew
};

}  // namespace varnok::test
