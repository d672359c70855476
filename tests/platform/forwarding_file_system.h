// A file system that hands every call to another one: the base of the fakes
// that change a few operations (a fake overrides what it changes and nothing
// else), as leveldb's EnvWrapper is.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/filesystem.h"

namespace varnok::test {

class ForwardingFileSystem : public platform::FileSystem {
 public:
  // `target` must outlive this object.
  explicit ForwardingFileSystem(platform::FileSystem& target) : target_(target) {}

  platform::FileSystem& target() const { return target_; }

  Result<void> createDirectories(const std::string& path) override {
    return target_.createDirectories(path);
  }
  Result<int64_t> fileSize(const std::string& path) override { return target_.fileSize(path); }
  bool isDirectory(const std::string& path) override { return target_.isDirectory(path); }
  Result<platform::PathKind> pathKind(const std::string& path) override {
    return target_.pathKind(path);
  }
  bool pathTooLong(const std::string& path) override { return target_.pathTooLong(path); }
  std::string entryName(const std::string& path) override { return target_.entryName(path); }
  Result<std::optional<std::string>> readRegularFileCapped(const std::string& path,
                                                           size_t maxBytes) override {
    return target_.readRegularFileCapped(path, maxBytes);
  }
  Result<void> writeFileAtomic(const std::string& path, const std::string& content) override {
    return target_.writeFileAtomic(path, content);
  }
  // replacingFile is left to the base class, whose saves go through this
  // object's writeFileAtomic: a fake sees every save of a resume record.
  Result<void> replaceUserFileAtomic(const std::string& path,
                                     const std::string& content) override {
    return target_.replaceUserFileAtomic(path, content);
  }
  int removeStaleTempFiles(const std::string& path, int64_t now) override {
    return target_.removeStaleTempFiles(path, now);
  }
  Result<void> renameFile(const std::string& from, const std::string& to) override {
    return target_.renameFile(from, to);
  }
  Result<void> removeFile(const std::string& path) override { return target_.removeFile(path); }
  Result<void> removeAll(const std::string& path) override { return target_.removeAll(path); }
  bool removeEmptyFolder(const std::string& path) override {
    return target_.removeEmptyFolder(path);
  }
  Result<std::vector<platform::FolderEntry>> listFolder(const std::string& path) override {
    return target_.listFolder(path);
  }
  Result<std::string> absolutePath(const std::string& path) override {
    return target_.absolutePath(path);
  }
  Result<std::string> homeDir() override { return target_.homeDir(); }
  Result<std::unique_ptr<platform::RandomAccessFile>> createNewFile(
      const std::string& path) override {
    return target_.createNewFile(path);
  }
  Result<std::unique_ptr<platform::RandomAccessFile>> openExistingFile(
      const std::string& path) override {
    return target_.openExistingFile(path);
  }
  Result<platform::FileStamp> fileStamp(const std::string& path) override {
    return target_.fileStamp(path);
  }
  Result<void> markHidden(const std::string& path) override { return target_.markHidden(path); }
  Result<std::unique_ptr<platform::AppendFile>> openForAppend(const std::string& path) override {
    return target_.openForAppend(path);
  }
  Result<std::unique_ptr<platform::SequentialFile>> openSequential(
      const std::string& path) override {
    return target_.openSequential(path);
  }
  Result<platform::LockAttempt> tryLockFile(const std::string& path) override {
    return target_.tryLockFile(path);
  }

 private:
  platform::FileSystem& target_;
};

}  // namespace varnok::test
