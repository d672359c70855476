// errno mapped to an error by the rule of system_files.h, and the owner of
// the file descriptors the POSIX platform files open. For the platform files
// only.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"
#include "platform/system_files.h"

namespace varnok::platform {

// The kind of a failed call with `code` (errno): NotFound for nothing at the
// path (ENOENT; ENOTDIR: a file where a folder of the path must be) when
// `absence` is Answer, LocalIO for everything else.
ErrorKind errnoKind(int code, Absence absence);

// "<action> <path>: <the system's text for code>", of errnoKind's kind.
std::unexpected<Error> errnoError(std::string_view action, const std::string& path, int code,
                                  Absence absence = Absence::Refusal);
// The same for a std::filesystem failure: LocalIO.
std::unexpected<Error> codeError(std::string_view action, const std::string& path,
                                 const std::error_code& ec);

// Owns a file descriptor; closes it when destroyed unless released.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept;
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  ~FileDescriptor() { (void)reset(); }
  int get() const { return fd_; }
  // Gives up ownership without closing; returns the descriptor.
  int release();
  // Closes now and reports close's own failure (it can reveal a failed
  // write-back): 0 or -1 with errno set.
  int reset();

 private:
  int fd_;
};

}  // namespace varnok::platform
