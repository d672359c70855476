#include "platform/filesystem.h"

namespace varnok::platform {
namespace {

// Mode of the files the program writes for itself and for the user; on
// systems without POSIX modes the platform file ignores it.
constexpr int kFileMode = 0644;

class SystemFileSystem final : public FileSystem {
 public:
  Result<void> createDirectories(const std::string& path) override {
    return platform::createDirectories(path);
  }
  Result<int64_t> fileSize(const std::string& path) override { return platform::fileSize(path); }
  Result<PathKind> pathKind(const std::string& path) override { return platform::pathKind(path); }
  bool pathTooLong(const std::string& path) override { return platform::pathTooLong(path); }
  Result<std::optional<std::string>> readRegularFileCapped(const std::string& path,
                                                           size_t maxBytes) override {
    return platform::readRegularFileCapped(path, maxBytes);
  }
  Result<void> writeFileAtomic(const std::string& path, const std::string& content) override {
    return platform::writeFileAtomic(path, content, kFileMode);
  }
  Result<void> replaceUserFileAtomic(const std::string& path,
                                     const std::string& content) override {
    return platform::replaceUserFileAtomic(path, content, kFileMode);
  }
  int removeStaleTempFiles(const std::string& path, int64_t now) override {
    return platform::removeStaleTempFiles(path, now);
  }
  Result<void> renameFile(const std::string& from, const std::string& to) override {
    return platform::renameFile(from, to);
  }
  Result<void> removeFile(const std::string& path) override { return platform::removeFile(path); }
  Result<void> removeAll(const std::string& path) override { return platform::removeAll(path); }
  Result<std::string> absolutePath(const std::string& path) override {
    return platform::absolutePath(path);
  }
  Result<std::string> homeDir() override { return platform::homeDir(); }
  Result<std::unique_ptr<RandomAccessFile>> createNewFile(const std::string& path) override {
    return platform::createNewFile(path);
  }
  Result<std::unique_ptr<RandomAccessFile>> openExistingFile(const std::string& path) override {
    return platform::openExistingFile(path);
  }
};

}  // namespace

FileSystem& defaultFileSystem() {
  static SystemFileSystem system;
  return system;
}

}  // namespace varnok::platform
