// Win32 error codes mapped to an error by the rule of system_files.h, the
// owner of the handles the Windows platform files open, and the form in
// which they hand a path to the wide calls. For the platform files and their
// tests: wine measures no path against the length limit, so what the calls
// are given (winPath) is tested instead.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/system_files.h"

namespace varnok::platform {

// The kind of a failed call with `code` (a Win32 error code): NotFound for
// nothing at the path (ERROR_FILE_NOT_FOUND; ERROR_PATH_NOT_FOUND: a folder
// of the path missing, or a file where one must be) when `absence` is Answer,
// LocalIO for everything else.
ErrorKind win32Kind(unsigned long code, Absence absence);

// "<action> <path>: <the system's text for code>", of win32Kind's kind.
std::unexpected<Error> win32Error(std::string_view action, const std::string& path,
                                  unsigned long code, Absence absence = Absence::Refusal);

// Whether `code` says that the path names nothing: no file or folder there,
// or a name or a network share that cannot be (ERROR_INVALID_NAME,
// ERROR_BAD_NETPATH). A removal then has nothing to remove, and a look-up of
// what stands there finds nothing; the error, when there is one, is still of
// win32Kind's kind.
bool namesNothing(unsigned long code);

// The UTF-16 form of a UTF-8 path for the wide Win32 calls: separators become
// backslashes, and a path whose absolute form is too long for the plain form
// gets the "\\?\" prefix (or "\\?\UNC\" for a network share) before that
// absolute form. A relative path counts with the current folder in front, as
// the system counts it. Nullopt when `utf8` is not valid UTF-8.
std::optional<std::wstring> winPath(const std::string& utf8);
// winPath, or the error "<action> <utf8>: name is not valid UTF-8" (LocalIO).
Result<std::wstring> winPathFor(const std::string& utf8, std::string_view action);

// Owns a Win32 handle (a HANDLE, which this header leaves to the .cpp files);
// closes it when destroyed unless released.
class Handle {
 public:
  explicit Handle(void* h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { (void)reset(); }
  void* get() const { return h_; }
  // Whether a handle is held (neither INVALID_HANDLE_VALUE nor null).
  bool valid() const;
  // Gives up ownership without closing; returns the handle.
  void* release();
  // Closes now; false when closing failed (GetLastError tells why).
  bool reset();

 private:
  void* h_;
};

}  // namespace varnok::platform
