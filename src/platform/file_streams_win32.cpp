#include "platform/file_streams.h"

#include <windows.h>

#include <optional>
#include <utility>

#include "platform/filesystem_internal.h"
#include "platform/unicode_win32.h"

namespace varnok::platform {
namespace {

// Below this length a path works with every call without the "\\?\" form.
constexpr size_t kPlainPathLimit = 248;
// ReadFile and WriteFile take a DWORD count.
constexpr size_t kIoPiece = size_t{1} << 30;
// 100 ns intervals between 1601-01-01 (FILETIME) and 1970-01-01.
constexpr int64_t kEpochDifference = 116444736000000000;

std::unexpected<Error> win32Error(std::string_view action, const std::string& path,
                                  DWORD code) {
  const ErrorKind kind = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND
                             ? ErrorKind::NotFound
                             : ErrorKind::LocalIO;
  return fail(std::string(action) + " " + path + ": " + win32Message(code), kind);
}

// The UTF-16 form of `path` for the wide calls: backslashes, and the "\\?\"
// form when the path is too long for the plain one.
Result<std::wstring> widePath(const std::string& path, std::string_view action) {
  std::optional<std::wstring> wide = widenStrict(path);
  if (!wide) {
    return fail(std::string(action) + " " + path + ": name is not valid UTF-8",
                ErrorKind::LocalIO);
  }
  for (wchar_t& c : *wide) {
    if (c == L'/') c = L'\\';
  }
  if (wide->size() < kPlainPathLimit || wide->starts_with(L"\\\\?\\")) return std::move(*wide);
  const DWORD needed = GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
  if (needed == 0) return std::move(*wide);
  std::wstring full(needed, L'\0');
  const DWORD got = GetFullPathNameW(wide->c_str(), needed, full.data(), nullptr);
  if (got == 0 || got >= needed) return std::move(*wide);
  full.resize(got);
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) CloseHandle(h_);
  }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }

 private:
  HANDLE h_;
};

// Opens `path` and keeps it only when it is a regular file on disk: a folder
// (which BACKUP_SEMANTICS lets open, so that it is named plainly), a device
// such as CON or a pipe is refused before any read or write.
Result<std::unique_ptr<Handle>> openRegular(const std::string& path, DWORD access, DWORD flags) {
  Result<std::wstring> wide = widePath(path, "open");
  if (!wide) return fail(wide.error());
  auto h = std::make_unique<Handle>(CreateFileW(
      wide->c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, flags | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h->valid()) return win32Error("open", path, GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h->get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(h->get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
    return fail("open " + path + ": not a regular file", ErrorKind::LocalIO);
  }
  return h;
}

class WinSequentialFile final : public SequentialFile {
 public:
  WinSequentialFile(std::unique_ptr<Handle> h, std::string path)
      : h_(std::move(h)), path_(std::move(path)) {}

  Result<size_t> read(char* data, size_t size) override {
    DWORD got = 0;
    const DWORD piece = static_cast<DWORD>(size < kIoPiece ? size : kIoPiece);
    if (!ReadFile(h_->get(), data, piece, &got, nullptr)) {
      return win32Error("read", path_, GetLastError());
    }
    return static_cast<size_t>(got);
  }

 private:
  std::unique_ptr<Handle> h_;
  const std::string path_;
};

class WinAppendFile final : public AppendFile {
 public:
  WinAppendFile(std::unique_ptr<Handle> h, std::string path)
      : h_(std::move(h)), path_(std::move(path)) {}

  Result<void> append(std::string_view data) override {
    while (!data.empty()) {
      DWORD written = 0;
      const DWORD piece = static_cast<DWORD>(data.size() < kIoPiece ? data.size() : kIoPiece);
      // The handle has append access only: every write lands at the end.
      if (!WriteFile(h_->get(), data.data(), piece, &written, nullptr)) {
        return win32Error("write", path_, GetLastError());
      }
      if (written == 0) return fail("write " + path_ + ": no progress", ErrorKind::LocalIO);
      data.remove_prefix(written);
    }
    return {};
  }

 private:
  std::unique_ptr<Handle> h_;
  const std::string path_;
};

}  // namespace

Result<FileStamp> fileStamp(const std::string& path) {
  Result<std::wstring> wide = widePath(path, "stat");
  if (!wide) return fail(wide.error());
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(wide->c_str(), GetFileExInfoStandard, &data)) {
    return win32Error("stat", path, GetLastError());
  }
  const int64_t ticks = static_cast<int64_t>(
      (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
      data.ftLastWriteTime.dwLowDateTime);
  const int64_t size = static_cast<int64_t>(
      (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
  return FileStamp{size, (ticks - kEpochDifference) * 100};
}

Result<void> markHidden(const std::string& path) {
  Result<std::wstring> wide = widePath(path, "mark hidden");
  if (!wide) return fail(wide.error());
  const DWORD attrs = GetFileAttributesW(wide->c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return win32Error("mark hidden", path, GetLastError());
  if (attrs & FILE_ATTRIBUTE_HIDDEN) return {};
  if (!SetFileAttributesW(wide->c_str(), attrs | FILE_ATTRIBUTE_HIDDEN)) {
    return win32Error("mark hidden", path, GetLastError());
  }
  return {};
}

bool isHidden(const std::string& path) {
  Result<std::wstring> wide = widePath(path, "stat");
  if (!wide) return false;
  const DWORD attrs = GetFileAttributesW(wide->c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_HIDDEN) != 0;
}

bool readableByOthers(const std::string& /*path*/) { return false; }

Result<std::unique_ptr<SequentialFile>> openSequential(const std::string& path) {
  // SEQUENTIAL_SCAN: the cache reads ahead, and lets the pages behind go.
  auto h = openRegular(path, GENERIC_READ, FILE_FLAG_SEQUENTIAL_SCAN);
  if (!h) return fail(h.error());
  return std::make_unique<WinSequentialFile>(std::move(*h), path);
}

Result<std::unique_ptr<AppendFile>> openForAppend(const std::string& path) {
  // OPEN_REPARSE_POINT opens a link itself, which is then refused.
  auto h = openRegular(path, FILE_APPEND_DATA | SYNCHRONIZE, FILE_FLAG_OPEN_REPARSE_POINT);
  if (!h) return fail(h.error());
  return std::make_unique<WinAppendFile>(std::move(*h), path);
}

}  // namespace varnok::platform
