#include "platform/system_files_win32.h"

#include <windows.h>

#include <utility>

#include "platform/unicode_win32.h"

namespace varnok::platform {
namespace {

// Below this length a path works with every call without the "\\?\" form
// (CreateDirectoryW allows MAX_PATH minus room for an 8.3 name).
constexpr size_t kPlainPathLimit = 248;

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool isDriveAbsolute(const std::wstring& p) {
  return p.size() >= 3 && p[1] == L':' && isSeparator(p[2]) &&
         ((p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z'));
}

}  // namespace

ErrorKind win32Kind(unsigned long code, Absence absence) {
  const bool nothingThere = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
  return nothingThere && absence == Absence::Answer ? ErrorKind::NotFound : ErrorKind::LocalIO;
}

std::unexpected<Error> win32Error(std::string_view action, const std::string& path,
                                  unsigned long code, Absence absence) {
  return fail(std::string(action) + " " + path + ": " + win32Message(code),
              win32Kind(code, absence));
}

bool namesNothing(unsigned long code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ||
         code == ERROR_INVALID_NAME || code == ERROR_BAD_NETPATH;
}

std::optional<std::wstring> winPath(const std::string& utf8) {
  auto wide = widenStrict(utf8);
  if (!wide) return std::nullopt;
  std::wstring& p = *wide;
  if (p.starts_with(L"\\\\?\\")) return wide;
  for (wchar_t& c : p) {
    if (c == L'/') c = L'\\';
  }
  // A relative path is measured with the current folder in front: the
  // system adds it, and with long paths off (the default) fails the whole
  // call once the sum passes MAX_PATH.
  const bool absolute = isDriveAbsolute(p) || p.starts_with(L"\\\\");
  if (absolute && p.size() < kPlainPathLimit) return wide;
  DWORD needed = GetFullPathNameW(p.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return wide;
  std::wstring full(needed, L'\0');
  DWORD got = GetFullPathNameW(p.c_str(), needed, full.data(), nullptr);
  if (got == 0 || got >= needed) return wide;
  full.resize(got);
  if (full.size() < kPlainPathLimit) return wide;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

Result<std::wstring> winPathFor(const std::string& utf8, std::string_view action) {
  auto wide = winPath(utf8);
  if (!wide) return localError(std::string(action) + " " + utf8 + ": name is not valid UTF-8");
  return std::move(*wide);
}

bool Handle::valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }

void* Handle::release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }

bool Handle::reset() {
  bool ok = true;
  if (valid()) ok = CloseHandle(h_) != 0;
  h_ = INVALID_HANDLE_VALUE;
  return ok;
}

}  // namespace varnok::platform
