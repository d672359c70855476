// A file system that forwards to the real one and fails chosen operations the
// way a disk does: full in the middle of a write, a short write, a failed
// flush or rename, a read error.
#pragma once

#include <algorithm>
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

class FaultFileSystem final : public platform::FileSystem {
 public:
  explicit FaultFileSystem(std::vector<FileFault> faults = {}) : faults_(std::move(faults)) {}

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
  Result<platform::PathKind> pathKind(const std::string& path) override {
    return real().pathKind(path);
  }
  bool pathTooLong(const std::string& path) override { return real().pathTooLong(path); }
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
    return real().writeFileAtomic(path, content);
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
    return real().renameFile(from, to);
  }
  Result<void> removeFile(const std::string& path) override { return real().removeFile(path); }
  Result<void> removeAll(const std::string& path) override { return real().removeAll(path); }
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

 private:
  class File final : public platform::RandomAccessFile {
   public:
    File(FaultFileSystem& owner, std::unique_ptr<platform::RandomAccessFile> inner,
         std::string path)
        : owner_(owner), inner_(std::move(inner)), path_(std::move(path)) {}
    Result<void> writeAt(int64_t offset, const char* data, size_t size) override {
      auto [landed, err] = owner_.admitWrite(path_, size);
      if (landed > 0) {
        if (auto w = inner_->writeAt(offset, data, landed); !w) return w;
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
    void dropCache(int64_t offset, int64_t length) override { inner_->dropCache(offset, length); }
    Result<int64_t> size() override { return inner_->size(); }
    Result<void> sync() override {
      if (auto err = owner_.admitCall(FaultOp::Sync, path_)) return std::unexpected(*err);
      return inner_->sync();
    }
    // Counted as a rename to `to`, as renameFile is.
    Result<void> renameTo(const std::string& to) override {
      if (auto err = owner_.admitCall(FaultOp::Rename, to)) return std::unexpected(*err);
      return inner_->renameTo(to);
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
};

}  // namespace varnok::test
