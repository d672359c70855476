#include "platform/filesystem_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/strings.h"
#include "platform/system_files_posix.h"
#include "platform/temp_files.h"

namespace varnok::platform {
namespace {

namespace fs = std::filesystem;

Result<void> writeAll(int fd, const std::string& path, const char* data, size_t size,
                      int64_t offset) {
  while (size > 0) {
    ssize_t n = offset >= 0 ? ::pwrite(fd, data, size, static_cast<off_t>(offset))
                            : ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError("write", path, errno);
    }
    data += n;
    size -= static_cast<size_t>(n);
    if (offset >= 0) offset += n;
  }
  return {};
}

// Whether `path` itself (a link is not followed) names the file open as `fd`:
// the same device and file id.
bool namesOpenFile(const std::string& path, int fd) {
  struct stat there {};
  struct stat mine {};
  return ::lstat(path.c_str(), &there) == 0 && ::fstat(fd, &mine) == 0 &&
         there.st_dev == mine.st_dev && there.st_ino == mine.st_ino;
}

class PosixRandomAccessFile final : public RandomAccessFile {
 public:
  PosixRandomAccessFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  PosixRandomAccessFile(const PosixRandomAccessFile&) = delete;
  PosixRandomAccessFile& operator=(const PosixRandomAccessFile&) = delete;

  Result<void> writeAt(int64_t offset, const char* data, size_t size) override {
    return writeAll(fd_.get(), path_, data, size, offset);
  }

  Result<size_t> readAt(int64_t offset, char* data, size_t size) override {
    size_t total = 0;
    while (total < size) {
      ssize_t n = ::pread(fd_.get(), data + total, size - total,
                          static_cast<off_t>(offset + static_cast<int64_t>(total)));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errnoError("read", path_, errno);
      }
      if (n == 0) break;
      total += static_cast<size_t>(n);
    }
    return total;
  }

  Result<void> truncate(int64_t size) override {
    while (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) {
      if (errno != EINTR) return errnoError("truncate", path_, errno);
    }
    return {};
  }

  Result<int64_t> size() override {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return errnoError("stat", path_, errno);
    return static_cast<int64_t>(st.st_size);
  }

  Result<void> sync() override {
    // The data and the size; timestamps need not reach the disk first.
    while (::fdatasync(fd_.get()) != 0) {
      if (errno != EINTR) return errnoError("sync", path_, errno);
    }
    return {};
  }

  void dropCache(int64_t offset, int64_t length) override {
    // Only pages already on disk are dropped; dirty ones stay, so a range
    // that was not synced loses nothing but gets its writeback started.
    (void)::posix_fadvise(fd_.get(), static_cast<off_t>(offset), static_cast<off_t>(length),
                          POSIX_FADV_DONTNEED);
  }

  // Nothing holds a name against a rename here: `stop` is not needed.
  Result<void> renameTo(const std::string& to, const CancelContext& /*stop*/) override {
    // POSIX renames names, not open files: the check and the rename are two
    // steps, which is enough where only another run of the program (which
    // locks the folder) could get in between.
    if (!namesOpenFile(path_, fd_.get())) {
      return localError("rename " + path_ + " to " + to + ": " + path_ +
                        " is no longer the file written here (another process removed or "
                        "replaced it)");
    }
    if (::rename(path_.c_str(), to.c_str()) != 0) {
      return errnoError("rename", path_ + " to " + to, errno);
    }
    path_ = to;
    return {};
  }

 private:
  FileDescriptor fd_;
  std::string path_;  // where the file is now
};

// Everything `fd` (opened on `path`) still has to give, or the error
// "read <path>: larger than <maxBytes> bytes" once it gives more than that.
Result<std::string> readToEnd(int fd, const std::string& path, size_t maxBytes,
                              size_t expectedSize) {
  std::string content;
  content.reserve(expectedSize);
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError("read", path, errno);
    }
    if (n == 0) break;
    if (static_cast<size_t>(n) > maxBytes - content.size()) {
      return localError("read " + path + ": larger than " + std::to_string(maxBytes) + " bytes");
    }
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

}  // namespace

Result<void> createDirectories(const std::string& path) {
  if (path.empty()) return localError("create folder: empty path");
  // Walk down from the root so that a file in the way is named plainly rather
  // than reported as EEXIST ("File exists"), which reads like success.
  fs::path prefix;
  for (const auto& part : fs::path(path)) {
    if (part.empty()) continue;  // trailing separator
    prefix /= part;
    const std::string current = prefix.string();
    struct stat st {};
    if (::stat(current.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return localError("create folder " + path + ": " + current + " exists and is not a folder");
    }
    if (errno != ENOENT) return errnoError("create folder", current, errno);
    if (::mkdir(current.c_str(), 0755) != 0) {
      // Another thread or process may have created it meanwhile.
      int code = errno;
      if (code == EEXIST && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return errnoError("create folder", current, code);
    }
  }
  return {};
}

Result<int64_t> fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errnoError("stat", path, errno);
  return static_cast<int64_t>(st.st_size);
}

bool isDirectory(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

Result<std::optional<std::string>> readFileIfExists(const std::string& path) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return errnoError("open", path, errno);
  }
  FileDescriptor fd(raw);
  Result<std::string> content = readToEnd(fd.get(), path, SIZE_MAX, 0);
  if (!content) return fail(content.error());
  return std::optional<std::string>(std::move(*content));
}

Result<std::optional<std::string>> readRegularFileCapped(const std::string& path,
                                                         size_t maxBytes) {
  int raw;
  do {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return errnoError("open", path, errno);
  }
  FileDescriptor fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errnoError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return localError("read " + path + ": not a regular file");
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    return localError("read " + path + ": larger than " + std::to_string(maxBytes) + " bytes");
  }
  // The file may be growing while we read it: the cap holds for the read too.
  Result<std::string> content =
      readToEnd(fd.get(), path, maxBytes, static_cast<size_t>(st.st_size));
  if (!content) return fail(content.error());
  return std::optional<std::string>(std::move(*content));
}

namespace {

// The file a chain of symbolic links at `path` leads to (which need not exist
// yet), or `path` itself when no link stands there.
Result<std::string> followLinks(const std::string& path) {
  std::string current = path;
  // The system's own limit on links followed in one lookup.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) return current;
      return errnoError("stat", current, errno);
    }
    if (!S_ISLNK(st.st_mode)) return current;
    std::error_code ec;
    fs::path target = fs::read_symlink(current, ec);
    if (ec) return codeError("read link", current, ec);
    current = target.is_absolute() ? target.string()
                                   : (fs::path(current).parent_path() / target).string();
  }
  return errnoError("open", path, ELOOP);
}

// Creates the temporary file `temp` (named by tempNameFor) for writing.
Result<FileDescriptor> createTempFile(const std::string& temp, mode_t mode) {
  int raw;
  do {
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return errnoError("create", temp, errno);
  return FileDescriptor(raw);
}

// Writes `content` to a fresh temporary file beside `path` and renames it over
// `path`. `mode`: the permission bits to set, or nullopt to keep those the
// file was created with (`createMode` less the umask).
Result<void> writeViaTempFile(const std::string& path, const std::string& content,
                              mode_t createMode, std::optional<mode_t> mode, Flush flush) {
  std::string temp = tempNameFor(path, ::getpid());
  Result<FileDescriptor> created = createTempFile(temp, createMode);
  if (!created) return fail(created.error());
  FileDescriptor fd = std::move(*created);
  auto cleanup = [&](std::unexpected<Error> err) -> Result<void> {
    fd.reset();
    ::unlink(temp.c_str());
    return err;
  };
  if (auto r = writeAll(fd.get(), temp, content.data(), content.size(), -1); !r) {
    return cleanup(std::unexpected(r.error()));
  }
  if (mode && ::fchmod(fd.get(), *mode) != 0) {
    return cleanup(errnoError("chmod", temp, errno));
  }
  while (flush == Flush::ToDisk && ::fsync(fd.get()) != 0) {
    if (errno != EINTR) return cleanup(errnoError("sync", temp, errno));
  }
  if (fd.reset() != 0) return cleanup(errnoError("close", temp, errno));
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int code = errno;
    ::unlink(temp.c_str());
    return errnoError("rename", path, code);
  }
  if (flush == Flush::None) return {};
  // Make the rename itself durable; a failure here leaves the new content in
  // place, so it is not reported.
  std::string parent = fs::path(path).parent_path().string();
  if (parent.empty()) parent = ".";
  FileDescriptor dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

}  // namespace

Result<void> writeFileAtomic(const std::string& path, const std::string& content, int mode,
                             Flush flush) {
  return writeViaTempFile(path, content, 0600, static_cast<mode_t>(mode), flush);
}

Result<void> replaceUserFileAtomic(const std::string& path, const std::string& content,
                                   int newFileMode) {
  Result<std::string> target = followLinks(path);
  if (!target) return fail(target.error());
  struct stat st {};
  if (::stat(target->c_str(), &st) == 0) {
    return writeViaTempFile(*target, content, 0600, st.st_mode & 07777, Flush::ToDisk);
  }
  if (errno != ENOENT) return errnoError("stat", *target, errno);
  // The kernel applies the umask to a file it creates; umask() would have to
  // change the process's mask, for every thread, to read it.
  return writeViaTempFile(*target, content, static_cast<mode_t>(newFileMode), std::nullopt,
                          Flush::ToDisk);
}

namespace {

// Removes the regular files beside `path` named as tempNameFor names them
// for which `remove(owner pid, mtime)` says so; returns how many went.
template <typename Predicate>
int removeTempFilesOf(const std::string& path, Predicate remove) {
  fs::path file(path);
  fs::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  const std::string base = file.filename().string();
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  int removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    std::optional<int64_t> owner = tempFileOwner(name, base, INT32_MAX);
    if (!owner) continue;
    const std::string entry = it->path().string();
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (remove(*owner, static_cast<int64_t>(st.st_mtime)) && ::unlink(entry.c_str()) == 0) {
      ++removed;
    }
  }
  return removed;
}

bool processGone(int64_t pid) {
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// See ReplacingFile. The spare is a temporary file of writeFileAtomic's kind,
// which removeStaleTempFiles knows; the file at the path was put there by a
// rename or a swap, never written through.
class SwappingFile final : public ReplacingFile {
 public:
  SwappingFile(std::string path, mode_t mode) : path_(std::move(path)), mode_(mode) {
    // A spare whose process was killed goes; a running one's stays.
    const int64_t self = ::getpid();
    removeTempFilesOf(path_, [self](int64_t owner, int64_t) {
      return owner != self && processGone(owner);
    });
  }
  SwappingFile(const SwappingFile&) = delete;
  SwappingFile& operator=(const SwappingFile&) = delete;
  ~SwappingFile() override { dropSpare(); }

  Result<void> save(const std::string& content) override {
    const bool fresh = spare_.get() < 0;
    if (fresh) {
      spareName_ = tempNameFor(path_, ::getpid());
      Result<FileDescriptor> created = createTempFile(spareName_, 0600);
      if (!created) return fail(created.error());
      spare_ = std::move(*created);
    }
    if (auto r = writeAll(spare_.get(), spareName_, content.data(), content.size(), 0); !r) {
      dropSpare();
      return r;
    }
    if (::ftruncate(spare_.get(), static_cast<off_t>(content.size())) != 0) {
      return abandon("truncate", spareName_);
    }
    if (fresh && ::fchmod(spare_.get(), mode_) != 0) return abandon("chmod", spareName_);
#if defined(__linux__)
    struct stat st {};
    if (swaps_ && ::lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::renameat2(AT_FDCWD, spareName_.c_str(), AT_FDCWD, path_.c_str(), RENAME_EXCHANGE) ==
          0) {
        // The new version stands at the path; the one it replaced is the spare.
        std::swap(spare_, current_);
        if (spare_.get() < 0) adoptReplaced();
        return {};
      }
      // A file system without swaps gets renames from now on.
      if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        return abandon("rename", path_);
      }
      swaps_ = false;
    }
#endif
    if (::rename(spareName_.c_str(), path_.c_str()) != 0) return abandon("rename", path_);
    current_ = std::move(spare_);
    return {};
  }

 private:
  // The file a swap put under the spare's name was not written by this
  // object (a record an earlier run left): it is opened to take the next
  // version, or removed when it is anything but a regular file.
  void adoptReplaced() {
    FileDescriptor fd(::open(spareName_.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
      spare_ = std::move(fd);
      return;
    }
    fd.reset();
    ::unlink(spareName_.c_str());
  }
  void dropSpare() {
    if (spare_.get() < 0) return;
    spare_.reset();
    ::unlink(spareName_.c_str());
  }
  // The error of the call that just failed; the spare is dropped.
  std::unexpected<Error> abandon(std::string_view action, const std::string& name) {
    const int code = errno;
    dropSpare();
    return errnoError(action, name, code);
  }

  const std::string path_;
  const mode_t mode_;
  std::string spareName_;
  FileDescriptor spare_{-1};    // open at spareName_ when valid
  FileDescriptor current_{-1};  // the file this object last put at the path
  bool swaps_ = true;
};

}  // namespace

int removeStaleTempFiles(const std::string& path, int64_t now) {
  constexpr int64_t kGoneAfter = 60;     // seconds; a live save takes milliseconds
  constexpr int64_t kStaleAfter = 3600;  // seconds, whatever the pid says
  return removeTempFilesOf(path, [now](int64_t owner, int64_t mtime) {
    const int64_t age = now - mtime;
    return (processGone(owner) && age >= kGoneAfter) || age >= kStaleAfter;
  });
}

std::unique_ptr<ReplacingFile> openReplacingFile(const std::string& path, int mode) {
  return std::make_unique<SwappingFile>(path, static_cast<mode_t>(mode));
}

Result<void> renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return errnoError("rename", from + " to " + to, errno);
  }
  return {};
}

Result<void> removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errnoError("remove", path, errno);
  return {};
}

Result<void> removeAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return codeError("remove", path, ec);
  return {};
}

bool removeEmptyFolder(const std::string& path) { return ::rmdir(path.c_str()) == 0; }

Result<std::vector<FolderEntry>> listFolder(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return errnoError("list", path, errno);
  std::vector<FolderEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return errnoError("list", path, errno);
      return entries;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    PathKind kind = PathKind::Other;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      // Some file systems leave the type to a lookup.
      struct stat st {};
      if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR
                                          : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
    }
    if (type == DT_REG) kind = PathKind::File;
    if (type == DT_DIR) kind = PathKind::Folder;
    if (type == DT_LNK) kind = PathKind::Link;
    entries.push_back(FolderEntry{std::string(name), kind});
  }
}

namespace {

// The lock lives as long as the open file description that took it.
class PosixFileLock final : public FileLock {
 public:
  PosixFileLock(FileDescriptor fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  PosixFileLock(const PosixFileLock&) = delete;
  PosixFileLock& operator=(const PosixFileLock&) = delete;
  ~PosixFileLock() override {
    // The name goes while the lock is still held: whoever opened the file in
    // the meantime and gets the lock after us finds that the path no longer
    // names it, and starts over with a new file.
    if (namesOpenFile(path_, fd_.get())) ::unlink(path_.c_str());
  }

 private:
  FileDescriptor fd_;
  const std::string path_;
};

// The process id a lock's holder wrote at the start of the file, if any.
std::optional<int64_t> lockHolder(int fd) {
  char buffer[32];
  const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
  if (n <= 0) return std::nullopt;
  return lockHolderIn(std::string_view(buffer, static_cast<size_t>(n)));
}

}  // namespace

Result<LockAttempt> tryLockFile(const std::string& path) {
  // A few rounds: between our open and our lock, the last holder may remove
  // the file, or something not ours may stand there.
  for (int round = 0; round < 8; ++round) {
    int raw;
    do {
      // O_NONBLOCK: a FIFO planted there must not make the open wait.
      raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0 && errno != ELOOP && errno != EISDIR) return errnoError("open", path, errno);
    FileDescriptor fd(raw);
    struct stat st {};
    if (raw < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      // A link, a folder or anything else of that name is none of a holder's.
      fd.reset();
      if (auto removed = removeAll(path); !removed) return fail(removed.error());
      continue;
    }
    // flock, not fcntl: its lock belongs to this open file, so a second
    // attempt in the same process is refused as another process's is.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return LockAttempt{nullptr, lockHolder(fd.get())};
      return errnoError("lock", path, errno);
    }
    if (!namesOpenFile(path, fd.get())) continue;
    const std::string pid = lockFileContent(::getpid());
    if (::ftruncate(fd.get(), 0) != 0) return errnoError("truncate", path, errno);
    if (auto written = writeAll(fd.get(), path, pid.data(), pid.size(), 0); !written) {
      return fail(written.error());
    }
    return LockAttempt{std::make_unique<PosixFileLock>(std::move(fd), path), std::nullopt};
  }
  return localError("lock " + path + ": the file keeps being replaced");
}

namespace {

// True when `path` is absolute and already in the form absolutePath gives:
// no empty, "." or ".." name and no trailing separator. Such a path is its own
// answer, which saves building and normalising a copy for every file.
bool isNormalAbsolute(std::string_view path) {
  if (path.size() < 2 || path.front() != '/') return false;
  size_t start = 1;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string_view name =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (name.empty() || name == "." || name == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

Result<std::string> absolutePath(const std::string& path) {
  if (isNormalAbsolute(path)) return path;
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return codeError("resolve", path, ec);
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

Result<std::string> homeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return localError("home folder unknown: HOME is not set");
  return std::string(home);
}

Result<std::unique_ptr<RandomAccessFile>> createNewFile(const std::string& path) {
  int raw;
  do {
    // O_EXCL with O_CREAT never follows a link at `path`: it fails with EEXIST.
    raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return errnoError("create", path, errno);
  return std::unique_ptr<RandomAccessFile>(std::make_unique<PosixRandomAccessFile>(raw, path));
}

Result<std::unique_ptr<RandomAccessFile>> openExistingFile(const std::string& path) {
  int raw;
  do {
    // O_NONBLOCK: a FIFO planted there must not make the open wait.
    raw = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return errnoError("open", path, errno);
  FileDescriptor fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errnoError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return localError("open " + path + ": not a regular file");
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return errnoError("open", path, errno);
  }
  const int owned = fd.get();
  fd.release();
  return std::unique_ptr<RandomAccessFile>(std::make_unique<PosixRandomAccessFile>(owned, path));
}

Result<PathKind> pathKind(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return PathKind::None;
    return errnoError("stat", path, errno);
  }
  if (S_ISREG(st.st_mode)) return PathKind::File;
  if (S_ISDIR(st.st_mode)) return PathKind::Folder;
  if (S_ISLNK(st.st_mode)) return PathKind::Link;
  return PathKind::Other;
}

bool pathTooLong(const std::string& path) {
  // A plain scan of the names between separators: this runs for every file.
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    size_t end = slash == std::string::npos ? path.size() : slash;
    if (end - start > NAME_MAX) return true;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (!path.empty() && path.front() == '/') return path.size() >= PATH_MAX;
  std::error_code ec;
  const fs::path abs = fs::absolute(path, ec);
  // PATH_MAX counts the terminating NUL.
  return !ec && abs.native().size() >= PATH_MAX;
}

std::string lastElement(const std::string& path) {
  std::string_view p(path);
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string entryName(const std::string& path) {
  // One name per entry: the path's own is exact.
  return lastElement(path);
}

Result<std::unique_ptr<RandomAccessFile>> openRandomAccess(const std::string& path) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return errnoError("open", path, errno);
  return std::unique_ptr<RandomAccessFile>(std::make_unique<PosixRandomAccessFile>(raw, path));
}

}  // namespace varnok::platform
