#include "platform/file_streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/filesystem_internal.h"
#include "platform/system_files_posix.h"

namespace varnok::platform {
namespace {

// Bytes read between two hints that let the read pages go.
constexpr int64_t kDropStep = int64_t{8} << 20;

int openRetrying(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens `path` with `flags` and keeps it only when it is a regular file.
Result<int> openRegular(const std::string& path, int flags, std::string_view action) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for its other end.
  FileDescriptor fd(openRetrying(path, flags | O_NONBLOCK));
  if (fd.get() < 0) return errnoError(action, path, errno, Absence::Answer);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errnoError("stat", path, errno, Absence::Answer);
  if (!S_ISREG(st.st_mode)) {
    return localError(std::string(action) + " " + path + ": not a regular file");
  }
  // Regular files ignore O_NONBLOCK; cleared all the same, so that reads and
  // writes never stop short on its account.
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status >= 0) (void)::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK);
  return fd.release();
}

class PosixSequentialFile final : public SequentialFile {
 public:
  PosixSequentialFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
    (void)::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  }

  Result<size_t> read(char* data, size_t size) override {
    for (;;) {
      const ssize_t n = ::read(fd_.get(), data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errnoError("read", path_, errno);
      }
      position_ += n;
      if (position_ - dropped_ >= kDropStep || (n == 0 && position_ > dropped_)) {
        (void)::posix_fadvise(fd_.get(), static_cast<off_t>(dropped_),
                              static_cast<off_t>(position_ - dropped_), POSIX_FADV_DONTNEED);
        dropped_ = position_;
      }
      return static_cast<size_t>(n);
    }
  }

 private:
  FileDescriptor fd_;
  const std::string path_;
  int64_t position_ = 0;
  int64_t dropped_ = 0;  // bytes before this offset were let go
};

class PosixAppendFile final : public AppendFile {
 public:
  PosixAppendFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  Result<void> append(std::string_view data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errnoError("write", path_, errno);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  FileDescriptor fd_;
  const std::string path_;
};

}  // namespace

Result<FileStamp> fileStamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errnoError("stat", path, errno, Absence::Answer);
  return FileStamp{static_cast<int64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                       static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

Result<void> markHidden(const std::string& /*path*/) { return {}; }

bool isHidden(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string_view name =
      std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  return name.starts_with('.');
}

bool readableByOthers(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

Result<std::unique_ptr<SequentialFile>> openSequential(const std::string& path) {
  Result<int> fd = openRegular(path, O_RDONLY, "open");
  if (!fd) return fail(fd.error());
  return std::make_unique<PosixSequentialFile>(*fd, path);
}

Result<std::unique_ptr<AppendFile>> openForAppend(const std::string& path) {
  // O_NOFOLLOW: a link planted at the path is refused, not written through.
  Result<int> fd = openRegular(path, O_WRONLY | O_APPEND | O_NOFOLLOW, "open");
  if (!fd) return fail(fd.error());
  return std::make_unique<PosixAppendFile>(*fd, path);
}

}  // namespace varnok::platform
