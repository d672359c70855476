/*
 * Opens, reads, appends to and inspects files through the Win32 API. openSequential and
 * openForAppend both go through openRegular, which vets the file on its open handle, and then give
 * that handle to a stream object that owns it from there on. The timestamp and hidden-mark
 * functions work on the path instead and open no handle of their own. Paths are converted by
 * winPathFor before any system call sees them.
 */
#include "platform/file_streams.h"

#include <windows.h>

#include <utility>

#include "platform/filesystem_internal.h"
#include "platform/system_files_win32.h"
#include "platform/unicode_win32.h"

namespace varnok::platform {
namespace {

// ReadFile and WriteFile take a DWORD count.
constexpr size_t kIoPiece = size_t{1} << 30;
// 100 ns intervals between 1601-01-01 (FILETIME) and 1970-01-01.
constexpr int64_t kEpochDifference = 116444736000000000;

// Opens `path` and keeps it only when it is a regular file on disk: a folder
// (which BACKUP_SEMANTICS lets open, so that it is named plainly), a device
// such as CON or a pipe is refused before any read or write.
Result<std::unique_ptr<Handle>> openRegular(const std::string& path, DWORD access, DWORD flags) {
  Result<std::wstring> wide = winPathFor(path, "open");
  if (!wide) return fail(wide.error());
  // All three share modes are granted, so other processes can read, write, rename or delete the
  // file while it is open here.
  auto h = std::make_unique<Handle>(CreateFileW(
      wide->c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, flags | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h->valid()) return win32Error("open", path, GetLastError(), Absence::Answer);
  BY_HANDLE_FILE_INFORMATION info{};
  // Without FILE_FLAG_OPEN_REPARSE_POINT a symbolic link is followed and these are its target's
  // attributes, so openSequential accepts a link to a regular file. With the flag they are the
  // link's own, and it is refused.
  if (GetFileType(h->get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(h->get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
    return localError("open " + path + ": not a regular file");
  }
  return h;
}

class WinSequentialFile final : public SequentialFile {
 public:
  WinSequentialFile(std::unique_ptr<Handle> h, std::string path)
      : h_(std::move(h)), path_(std::move(path)) {}

  Result<size_t> read(char* data, size_t size) override {
    DWORD got = 0;
    // A request above 1 GiB is cut to 1 GiB, so a short count does not mean the end of the file;
    // callers read on until they get 0.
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
    // Each pass writes at most 1 GiB and drops what was written: 2.5 GiB goes out as 1, 1 and 0.5
    // GiB when no write falls short. Empty data succeeds without a write.
    while (!data.empty()) {
      DWORD written = 0;
      const DWORD piece = static_cast<DWORD>(data.size() < kIoPiece ? data.size() : kIoPiece);
      // The handle has append access only: every write lands at the end.
      if (!WriteFile(h_->get(), data.data(), piece, &written, nullptr)) {
        return win32Error("write", path_, GetLastError());
      }
      // A write that succeeds with 0 bytes would leave data unchanged and loop forever.
      if (written == 0) return localError("write " + path_ + ": no progress");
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
  Result<std::wstring> wide = winPathFor(path, "stat");
  if (!wide) return fail(wide.error());
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(wide->c_str(), GetFileExInfoStandard, &data)) {
    return win32Error("stat", path, GetLastError(), Absence::Answer);
  }
  // The high half is widened to 64 bits before the shift, because shifting a 32-bit value by 32 is
  // undefined.
  const int64_t ticks = static_cast<int64_t>(
      (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
      data.ftLastWriteTime.dwLowDateTime);
  const int64_t size = static_cast<int64_t>(
      (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
  // Ticks are 100 ns each, hence the factor: 116444736010000000 leaves 10000000 ticks after the
  // subtraction, which is 1000000000 ns, one second into 1970. Earlier times come out negative.
  return FileStamp{size, (ticks - kEpochDifference) * 100};
}

Result<void> markHidden(const std::string& path) {
  Result<std::wstring> wide = winPathFor(path, "mark hidden");
  if (!wide) return fail(wide.error());
  const DWORD attrs = GetFileAttributesW(wide->c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return win32Error("mark hidden", path, GetLastError());
  if (attrs & FILE_ATTRIBUTE_HIDDEN) return {};
  // The hidden bit is added to the attributes just read, because SetFileAttributesW replaces the
  // whole set.
  if (!SetFileAttributesW(wide->c_str(), attrs | FILE_ATTRIBUTE_HIDDEN)) {
    return win32Error("mark hidden", path, GetLastError());
  }
  return {};
}

bool isHidden(const std::string& path) {
  Result<std::wstring> wide = winPathFor(path, "stat");
  if (!wide) return false;
  const DWORD attrs = GetFileAttributesW(wide->c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, so without the first test a missing file would
  // count as hidden.
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_HIDDEN) != 0;
}

bool readableByOthers(const std::string& /*path*/) { return false; }

Result<std::unique_ptr<SequentialFile>> openSequential(const std::string& path) {
  // SEQUENTIAL_SCAN: the cache reads ahead, and lets the pages behind go.
  auto h = openRegular(path, GENERIC_READ, FILE_FLAG_SEQUENTIAL_SCAN);
  if (!h) return fail(h.error());
  return std::make_unique<WinSequentialFile>(std::move(*h), path);
}

// The file must already exist: openRegular passes OPEN_EXISTING, so a missing one comes back as an
// error.
Result<std::unique_ptr<AppendFile>> openForAppend(const std::string& path) {
  // OPEN_REPARSE_POINT opens a link itself, which is then refused.
  auto h = openRegular(path, FILE_APPEND_DATA | SYNCHRONIZE, FILE_FLAG_OPEN_REPARSE_POINT);
  if (!h) return fail(h.error());
  return std::make_unique<WinAppendFile>(std::move(*h), path);
}

}  // namespace varnok::platform
