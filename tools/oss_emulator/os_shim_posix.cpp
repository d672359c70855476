#include "oss_emulator/os_shim.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace oss_emulator::os {

namespace {

FileStat fromStat(const struct stat& st) {
  FileStat s;
  s.regular = S_ISREG(st.st_mode);
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.changeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return s;
}

sigset_t stopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

}  // namespace

File::~File() { reset(); }

void File::reset() {
  if (f_ != kNoFile) ::close(static_cast<int>(f_));
  f_ = kNoFile;
}

NativeFile openForReading(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

NativeFile openForWriting(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

NativeFile openForAppending(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

std::string lastErrorText() { return std::strerror(errno); }

bool statFile(NativeFile file, FileStat* st) {
  struct stat raw{};
  if (::fstat(static_cast<int>(file), &raw) != 0) return false;
  *st = fromStat(raw);
  return true;
}

bool statPath(const std::filesystem::path& path, FileStat* st) {
  struct stat raw{};
  if (::stat(path.c_str(), &raw) != 0) return false;
  *st = fromStat(raw);
  return true;
}

int64_t readAt(NativeFile file, char* buffer, size_t size, int64_t offset) {
  for (;;) {
    ssize_t n = ::pread(static_cast<int>(file), buffer, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

bool writeAll(NativeFile file, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(static_cast<int>(file), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

void removeFile(const std::filesystem::path& path) { ::unlink(path.c_str()); }

std::string encodeName(std::string_view segment) { return std::string(segment); }
std::string decodeName(std::string_view fileName) { return std::string(fileName); }

uint64_t processId() { return static_cast<uint64_t>(::getpid()); }

void prepareStopWait() {
  // Blocked before any thread starts, so that every thread inherits the mask
  // and only sigwait below sees the signals.
  sigset_t signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void waitForStopRequest() {
  sigset_t signals = stopSignals();
  int received = 0;
  sigwait(&signals, &received);
}

}  // namespace oss_emulator::os
