/*
 * Turns failed POSIX calls into errors and owns the descriptors such calls open. errnoError takes
 * its kind from errnoKind, while codeError goes through localError and so cannot yield NotFound. A
 * descriptor of -1 means nothing is owned.
 */
#include "platform/system_files_posix.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace varnok::platform {

ErrorKind errnoKind(int code, Absence absence) {
  const bool nothingThere = code == ENOENT || code == ENOTDIR;
  return nothingThere && absence == Absence::Answer ? ErrorKind::NotFound : ErrorKind::LocalIO;
}

std::unexpected<Error> errnoError(std::string_view action, const std::string& path, int code,
                                  Absence absence) {
  return fail(std::string(action) + " " + path + ": " + std::strerror(code),
              errnoKind(code, absence));
}

std::unexpected<Error> codeError(std::string_view action, const std::string& path,
                                 const std::error_code& ec) {
  return localError(std::string(action) + " " + path + ": " + ec.message());
}

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // Without this test, self-assignment would close the descriptor and leave -1.
  if (this != &other) {
    (void)reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int FileDescriptor::release() { return std::exchange(fd_, -1); }

int FileDescriptor::reset() {
  int rc = 0;
  if (fd_ >= 0) rc = ::close(fd_);
  // Cleared even when close fails, so that a second reset or the destructor cannot close a number
  // reused since.
  fd_ = -1;
  return rc;
}

}  // namespace varnok::platform
