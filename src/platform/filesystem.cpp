/*
 * Connects the program's FileSystem interface to the platform's free functions and holds the text
 * formats that the platform code shares. The real file system keeps no state: each method forwards
 * to the function of the same purpose, and where a file mode or flush policy is needed it is
 * chosen here. The name and lock helpers come in pairs, a writer and a strict reader, so a change
 * to one format has to be made on both sides.
 */
#include "platform/filesystem.h"

#include <atomic>
#include <cstdint>
#include <random>
#include <utility>

#include "base/strings.h"
#include "platform/filesystem_internal.h"
#include "platform/temp_files.h"

namespace varnok::platform {
namespace {

// Mode of the files the program writes for itself and for the user; on
// systems without POSIX modes the platform file ignores it.
constexpr int kFileMode = 0644;

// The fallback for a FileSystem that does not override replacingFile. Each save calls the virtual
// writeFileAtomic, so whatever an implementation does there, such as a test's injected fault,
// applies to these saves too. It holds only a reference: the file system must outlive this object.
class SavedThroughFileSystem final : public ReplacingFile {
 public:
  SavedThroughFileSystem(FileSystem& fileSystem, std::string path)
      : fileSystem_(fileSystem), path_(std::move(path)) {}
  Result<void> save(const std::string& content) override {
    return fileSystem_.writeFileAtomic(path_, content);
  }

 private:
  FileSystem& fileSystem_;
  const std::string path_;
};

class SystemFileSystem final : public FileSystem {
 public:
  Result<void> createDirectories(const std::string& path) override {
    // The platform:: qualifier matters in these forwarders: an unqualified name would find the
    // member itself first, and here the call would recurse without end.
    return platform::createDirectories(path);
  }
  Result<int64_t> fileSize(const std::string& path) override { return platform::fileSize(path); }
  bool isDirectory(const std::string& path) override { return platform::isDirectory(path); }
  Result<PathKind> pathKind(const std::string& path) override { return platform::pathKind(path); }
  bool pathTooLong(const std::string& path) override { return platform::pathTooLong(path); }
  std::string entryName(const std::string& path) override { return platform::entryName(path); }
  Result<std::optional<std::string>> readRegularFileCapped(const std::string& path,
                                                           size_t maxBytes) override {
    return platform::readRegularFileCapped(path, maxBytes);
  }
  Result<void> writeFileAtomic(const std::string& path, const std::string& content) override {
    // Flush::None has to be passed explicitly, since the free function defaults to Flush::ToDisk.
    return platform::writeFileAtomic(path, content, kFileMode, Flush::None);
  }
  std::unique_ptr<ReplacingFile> replacingFile(const std::string& path) override {
    // Bypasses the base class's fallback, so these saves do not pass through writeFileAtomic
    // above.
    return platform::openReplacingFile(path, kFileMode);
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
  bool removeEmptyFolder(const std::string& path) override {
    return platform::removeEmptyFolder(path);
  }
  Result<std::vector<FolderEntry>> listFolder(const std::string& path) override {
    return platform::listFolder(path);
  }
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
  Result<FileStamp> fileStamp(const std::string& path) override {
    return platform::fileStamp(path);
  }
  Result<void> markHidden(const std::string& path) override { return platform::markHidden(path); }
  Result<std::unique_ptr<AppendFile>> openForAppend(const std::string& path) override {
    return platform::openForAppend(path);
  }
  Result<std::unique_ptr<SequentialFile>> openSequential(const std::string& path) override {
    return platform::openSequential(path);
  }
  Result<LockAttempt> tryLockFile(const std::string& path) override {
    return platform::tryLockFile(path);
  }
};

}  // namespace

std::string FileSystem::entryName(const std::string& path) { return lastElement(path); }

std::unique_ptr<ReplacingFile> FileSystem::replacingFile(const std::string& path) {
  return std::make_unique<SavedThroughFileSystem>(*this, path);
}

// For "/d/log" and pid 42 the first call gives "/d/log.tmp-42-0-" and a number below 1000000.
// Keeping the whole path in front puts the file in the same folder, as the later rename needs. The
// counter separates saves within one process; the random part helps when a pid is reused.
std::string tempNameFor(const std::string& path, int64_t pid) {
  static std::atomic<uint64_t> counter{0};
  // One generator per thread, because the engine is not safe to share without a lock.
  thread_local std::mt19937_64 random{std::random_device{}()};
  return path + ".tmp-" + std::to_string(pid) + "-" + std::to_string(counter++) + "-" +
         std::to_string(random() % 1000000);
}

// With base "a.csv", the name "a.csv.tmp-42-0-77" yields 42. "a.csv.tmp-42-0" fails for want of a
// second dash, and "a.csv.tmp-42-0-77-1" fails because the last piece runs to the end and so
// contains a dash.
std::optional<int64_t> tempFileOwner(std::string_view name, std::string_view base,
                                     int64_t maxPid) {
  const std::string lead = std::string(base) + ".tmp-";
  if (!name.starts_with(lead)) return std::nullopt;
  std::string_view rest = name.substr(lead.size());
  std::optional<int64_t> numbers[3];
  for (int i = 0; i < 3; ++i) {
    size_t end = i < 2 ? rest.find('-') : rest.size();
    if (end == std::string_view::npos || end == 0) return std::nullopt;
    for (char c : rest.substr(0, end)) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    numbers[i] = parseInt64(rest.substr(0, end));
    if (!numbers[i]) return std::nullopt;
    rest = i < 2 ? rest.substr(end + 1) : std::string_view();
  }
  // The upper bound lets a caller narrow the result to its own pid type; zero and negative values
  // must not reach kill(), where they address process groups.
  if (*numbers[0] <= 0 || *numbers[0] > maxPid) return std::nullopt;
  return numbers[0];
}

std::optional<std::string> savedFileOfTempName(std::string_view name) {
  // The saved file's own name may hold ".tmp-" too; the numbers come last.
  const size_t at = name.rfind(".tmp-");
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const std::string_view base = name.substr(0, at);
  // No process is looked up here, so any positive pid will do. "a.tmp-1.csv.tmp-42-0-7" gives
  // "a.tmp-1.csv".
  if (!tempFileOwner(name, base, INT64_MAX)) return std::nullopt;
  return std::string(base);
}

std::string lockFileContent(int64_t pid) { return std::to_string(pid) + "\n"; }

// The final newline proves the number is complete: "4242\n" gives 4242, while a partly written
// "42" gives nullopt instead of a wrong pid.
std::optional<int64_t> lockHolderIn(std::string_view content) {
  if (!content.ends_with('\n')) return std::nullopt;
  content.remove_suffix(1);
  for (char c : content) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::optional<int64_t> pid = parseInt64(content);
  if (!pid || *pid <= 0) return std::nullopt;
  return pid;
}

FileSystem& defaultFileSystem() {
  static SystemFileSystem system;
  return system;
}

}  // namespace varnok::platform
