// A file system that forwards to the real one and fails chosen operations the
// way a disk does: full in the middle of a write or an append, a short write,
// a failed flush or rename, a read error. It keeps a log of the writes,
// flushes, cache drops and renames that reached the disk, in the order they
// did, and can crash the machine: every file it opened then loses what was
// written to it since its last flush (leveldb's fault-injection test).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file_streams.h"
#include "platform/filesystem.h"
#include "platform/forwarding_file_system.h"

namespace varnok::test {

// What a fault fails: RandomAccessFile::writeAt, sync and readAt; a rename
// (renameFile, RandomAccessFile::renameTo); writeFileAtomic; AppendFile::append;
// SequentialFile::read.
enum class FaultOp { WriteAt, Sync, ReadAt, Rename, WriteFileAtomic, Append, SequentialRead };

struct FileFault {
  FaultOp op = FaultOp::WriteAt;
  std::string pathEnding;  // the fault applies to paths ending with this
  // WriteAt: bytes that reach the file (counted over every write to matching
  // paths) before writes fail. Other operations: matching calls that succeed
  // before calls fail.
  int64_t after = 0;
  // WriteAt: the write that crosses the limit lands its bytes up to the limit
  // before it fails (a short write); otherwise it lands nothing. Append: the
  // append that fails lands the first half of its bytes (a torn record).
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

class FaultFileSystem final : public ForwardingFileSystem {
 public:
  explicit FaultFileSystem(std::vector<FileFault> faults = {})
      : ForwardingFileSystem(platform::defaultFileSystem()), faults_(std::move(faults)) {}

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

  // For an operation counted by calls: the error when this call must fail;
  // `shortWrite`, when given, tells whether the failing fault asks for one.
  std::optional<Error> admitCall(FaultOp op, const std::string& path,
                                 bool* shortWrite = nullptr) {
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
        if (shortWrite != nullptr) *shortWrite = f.shortWrite;
        return Error(path + ": " + f.text, ErrorKind::LocalIO);
      }
    }
    return std::nullopt;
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
    auto written = target().writeFileAtomic(path, content);
    if (written) {
      logOperation({FileOperation::Replace, path, 0, static_cast<int64_t>(content.size()), {}});
    }
    return written;
  }
  Result<void> renameFile(const std::string& from, const std::string& to) override {
    if (auto err = admitCall(FaultOp::Rename, to)) return std::unexpected(*err);
    auto moved = target().renameFile(from, to);
    if (moved) {
      noteMove(from, to);
      logOperation({FileOperation::Rename, from, 0, 0, to});
    }
    return moved;
  }
  Result<void> removeFile(const std::string& path) override {
    auto removed = target().removeFile(path);
    if (removed) forget(path);
    return removed;
  }
  Result<void> removeAll(const std::string& path) override {
    auto removed = target().removeAll(path);
    if (removed) forget(path);
    return removed;
  }
  Result<std::unique_ptr<platform::RandomAccessFile>> createNewFile(
      const std::string& path) override {
    return wrap(target().createNewFile(path), path, true);
  }
  Result<std::unique_ptr<platform::RandomAccessFile>> openExistingFile(
      const std::string& path) override {
    return wrap(target().openExistingFile(path), path, false);
  }
  Result<std::unique_ptr<platform::AppendFile>> openForAppend(const std::string& path) override {
    auto opened = target().openForAppend(path);
    if (!opened) return opened;
    const int64_t size = target().fileSize(path).value_or(0);
    return std::unique_ptr<platform::AppendFile>(
        std::make_unique<Appended>(*this, std::move(*opened), path, track(path, size, false),
                                   size));
  }
  Result<std::unique_ptr<platform::SequentialFile>> openSequential(
      const std::string& path) override {
    auto opened = target().openSequential(path);
    if (!opened) return opened;
    return std::unique_ptr<platform::SequentialFile>(
        std::make_unique<Sequential>(*this, std::move(*opened), path));
  }

  // A crash of the machine. Every file opened through this object for
  // writing (created, opened as it stands, opened for appending) loses what
  // was written to it since its last flush, or since it was opened when it
  // was never flushed: it is cut back to the size it had then, and the bytes
  // written below that size read back as zeros (neither the old bytes nor the
  // new). A file for which `reachedDisk(its path)` holds keeps everything (the
  // system happened to write it back in time). Replacements (writeFileAtomic)
  // and renames stand as they were done, the harder case for the reader of a
  // record: that a file was renamed into place says nothing of its bytes.
  // Call it once the program let go of its files; they are forgotten then.
  void crash(const std::function<bool(const std::string&)>& reachedDisk = nullptr) {
    std::vector<std::shared_ptr<Unflushed>> files;
    {
      std::scoped_lock lock(mu_);
      files.swap(unflushed_);
    }
    for (const auto& file : files) {
      if (reachedDisk && reachedDisk(file->path)) continue;
      auto opened = target().openExistingFile(file->path);
      if (!opened) continue;  // gone since
      for (const auto& [offset, length] : file->writes) {
        const int64_t end = std::min(offset + length, file->flushedSize);
        if (end <= offset) continue;
        const std::string zeros(static_cast<size_t>(end - offset), '\0');
        (void)(*opened)->writeAt(offset, zeros.data(), zeros.size());
      }
      (void)(*opened)->truncate(file->flushedSize);
    }
  }

 private:
  // What a file opened for writing holds that a crash would take.
  struct Unflushed {
    std::string path;          // where the file is now
    int64_t flushedSize = 0;   // its size at the last flush, or when opened
    std::vector<std::pair<int64_t, int64_t>> writes;  // offset, length since then
  };

  // The file at `path`, opened with `size` bytes: a file opened before
  // through this object is the same file, whose unflushed writes stay (a
  // flush through any of its handles covers them all); a new file
  // (`created`) replaces what this object knew of the path.
  std::shared_ptr<Unflushed> track(const std::string& path, int64_t size, bool created) {
    std::scoped_lock lock(mu_);
    if (created) {
      std::erase_if(unflushed_, [&](const auto& file) { return file->path == path; });
    } else {
      for (const auto& file : unflushed_) {
        if (file->path == path) return file;
      }
    }
    auto file = std::make_shared<Unflushed>();
    file->path = path;
    file->flushedSize = size;
    unflushed_.push_back(file);
    return file;
  }
  void noteWrite(Unflushed& file, int64_t offset, int64_t length) {
    std::scoped_lock lock(mu_);
    file.writes.emplace_back(offset, length);
  }
  size_t writesSoFar(const Unflushed& file) {
    std::scoped_lock lock(mu_);
    return file.writes.size();
  }
  // A flush that began when the file had `size` bytes and its first
  // `covered` writes were done is over: those are on disk.
  void noteFlush(Unflushed& file, int64_t size, size_t covered) {
    std::scoped_lock lock(mu_);
    file.flushedSize = size;
    file.writes.erase(file.writes.begin(),
                      file.writes.begin() + static_cast<std::ptrdiff_t>(covered));
  }
  // `from` is named `to` now; what stood at `to` is gone.
  void noteMove(const std::string& from, const std::string& to) {
    std::scoped_lock lock(mu_);
    std::erase_if(unflushed_, [&](const auto& file) { return file->path == to; });
    for (const auto& file : unflushed_) {
      if (file->path == from) file->path = to;
    }
  }
  // The open file `moved` is named `to` now; what stood at `to` is gone.
  void noteMove(Unflushed& moved, const std::string& to) {
    std::scoped_lock lock(mu_);
    std::erase_if(unflushed_,
                  [&](const auto& file) { return file.get() != &moved && file->path == to; });
    moved.path = to;
  }
  // Nothing stands at `path` or below it any more.
  void forget(const std::string& path) {
    std::scoped_lock lock(mu_);
    std::erase_if(unflushed_, [&](const auto& file) {
      return file->path == path || file->path.starts_with(path + "/") ||
             file->path.starts_with(path + "\\");
    });
  }

  class File final : public platform::RandomAccessFile {
   public:
    File(FaultFileSystem& owner, std::unique_ptr<platform::RandomAccessFile> inner,
         std::string path, std::shared_ptr<Unflushed> unflushed)
        : owner_(owner), inner_(std::move(inner)), path_(std::move(path)),
          unflushed_(std::move(unflushed)) {}
    Result<void> writeAt(int64_t offset, const char* data, size_t size) override {
      owner_.beforeWrite(path_, offset, size);
      auto [landed, err] = owner_.admitWrite(path_, size);
      if (landed > 0) {
        if (auto w = inner_->writeAt(offset, data, landed); !w) return w;
        owner_.noteWrite(*unflushed_, offset, static_cast<int64_t>(landed));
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
      // What the file holds as the flush begins is what it covers.
      const size_t covered = owner_.writesSoFar(*unflushed_);
      const Result<int64_t> size = inner_->size();
      auto synced = inner_->sync();
      if (synced && size) owner_.noteFlush(*unflushed_, *size, covered);
      return synced;
    }
    // Counted as a rename to `to`, as renameFile is.
    Result<void> renameTo(const std::string& to, const CancelContext& stop) override {
      if (auto err = owner_.admitCall(FaultOp::Rename, to)) return std::unexpected(*err);
      auto moved = inner_->renameTo(to, stop);
      if (moved) {
        owner_.noteMove(*unflushed_, to);
        owner_.logOperation({FileOperation::Rename, path_, 0, 0, to});
      }
      return moved;
    }

   private:
    FaultFileSystem& owner_;
    std::unique_ptr<platform::RandomAccessFile> inner_;
    const std::string path_;
    const std::shared_ptr<Unflushed> unflushed_;
  };

  // Appends are never flushed (AppendFile has no flush): a crash takes every
  // one made since the file was opened.
  class Appended final : public platform::AppendFile {
   public:
    Appended(FaultFileSystem& owner, std::unique_ptr<platform::AppendFile> inner,
             std::string path, std::shared_ptr<Unflushed> unflushed, int64_t size)
        : owner_(owner), inner_(std::move(inner)), path_(std::move(path)),
          unflushed_(std::move(unflushed)), end_(size) {}
    Result<void> append(std::string_view data) override {
      bool torn = false;
      const std::optional<Error> err = owner_.admitCall(FaultOp::Append, path_, &torn);
      if (err && !torn) return std::unexpected(*err);
      const std::string_view landing = err ? data.substr(0, data.size() / 2) : data;
      if (auto appended = inner_->append(landing); !appended) return appended;
      owner_.noteWrite(*unflushed_, end_, static_cast<int64_t>(landing.size()));
      end_ += static_cast<int64_t>(landing.size());
      if (err) return std::unexpected(*err);
      return {};
    }

   private:
    FaultFileSystem& owner_;
    std::unique_ptr<platform::AppendFile> inner_;
    const std::string path_;
    const std::shared_ptr<Unflushed> unflushed_;
    int64_t end_;  // the file's size, as far as this object wrote it
  };

  class Sequential final : public platform::SequentialFile {
   public:
    Sequential(FaultFileSystem& owner, std::unique_ptr<platform::SequentialFile> inner,
               std::string path)
        : owner_(owner), inner_(std::move(inner)), path_(std::move(path)) {}
    Result<size_t> read(char* data, size_t size) override {
      if (auto err = owner_.admitCall(FaultOp::SequentialRead, path_)) {
        return std::unexpected(*err);
      }
      return inner_->read(data, size);
    }

   private:
    FaultFileSystem& owner_;
    std::unique_ptr<platform::SequentialFile> inner_;
    const std::string path_;
  };

  Result<std::unique_ptr<platform::RandomAccessFile>> wrap(
      Result<std::unique_ptr<platform::RandomAccessFile>> opened, const std::string& path,
      bool created) {
    if (!opened) return opened;
    const int64_t size = (*opened)->size().value_or(0);
    return std::unique_ptr<platform::RandomAccessFile>(
        std::make_unique<File>(*this, std::move(*opened), path, track(path, size, created)));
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
  // The files opened for writing, with what a crash would take; guarded by
  // mu_, as is what each of them holds.
  std::vector<std::shared_ptr<Unflushed>> unflushed_;
};

}  // namespace varnok::test
