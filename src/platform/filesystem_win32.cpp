#include "platform/filesystem_internal.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "platform/filesystem_win32_internal.h"
#include "platform/system_files_win32.h"
#include "platform/temp_files.h"
#include "platform/unicode_win32.h"

namespace varnok::platform {
namespace {

// Writes and reads take a DWORD count; larger requests go in pieces.
constexpr size_t kIoPiece = size_t{1} << 30;
// Another program (an antivirus scan, the search indexer) may hold a file open
// for a moment right after we wrote it; a replace is tried this often.
constexpr int kMoveAttempts = 10;
constexpr auto kMoveRetryPause = std::chrono::milliseconds(50);

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

OVERLAPPED at(int64_t offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xFFFFFFFFu);
  o.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  return o;
}

// Writes everything, at `offset` when it is not negative, else at the file
// pointer.
Result<void> writeAll(HANDLE h, const std::string& path, const char* data, size_t size,
                      int64_t offset) {
  while (size > 0) {
    DWORD piece = static_cast<DWORD>(size < kIoPiece ? size : kIoPiece);
    DWORD written = 0;
    OVERLAPPED o = at(offset);
    if (!WriteFile(h, data, piece, &written, offset >= 0 ? &o : nullptr)) {
      return win32Error("write", path, GetLastError());
    }
    if (written == 0) return localError("write " + path + ": no progress");
    data += written;
    size -= written;
    if (offset >= 0) offset += written;
  }
  return {};
}

bool isTransientSharingError(DWORD code) {
  return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION ||
         code == ERROR_LOCK_VIOLATION;
}

// The name under which the entry at `p` (a "\\?\"-ready wide path) is listed,
// or nullopt when nothing stands there. A short (8.3) name in `p` leads to
// the entry's long name.
std::optional<std::wstring> listedName(const std::wstring& p) {
  // A "*" or "?" would make the lookup a pattern; no entry has one in its name.
  const size_t cut = p.find_last_of(L"\\/");
  const std::wstring_view own = std::wstring_view(p).substr(cut == std::wstring::npos ? 0 : cut + 1);
  if (own.empty() || own.find_first_of(L"*?") != std::wstring_view::npos) return std::nullopt;
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW(p.c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return std::nullopt;
  FindClose(find);
  return std::wstring(found.cFileName);
}

// The long name of the entry that `to` (a "\\?\"-ready wide path) names by
// another name of it, its short name: replacing it would replace that entry,
// a file of another name. Nullopt when nothing stands there or the names
// differ in letter case only.
std::optional<std::wstring> aliasedEntry(const std::wstring& to) {
  std::optional<std::wstring> listed = listedName(to);
  if (!listed) return std::nullopt;
  const size_t cut = to.find_last_of(L"\\/");
  const std::wstring own = to.substr(cut == std::wstring::npos ? 0 : cut + 1);
  if (CompareStringOrdinal(listed->c_str(), -1, own.c_str(), -1, TRUE) == CSTR_EQUAL) {
    return std::nullopt;
  }
  return listed;
}

std::unexpected<Error> aliasError(const std::string& from, const std::string& to,
                                  const std::wstring& longName) {
  return localError("rename " + from + " to " + to + ": " + to +
                    " is the short name of " + narrow(longName) +
                    " there, which is left as it is");
}

// MoveFileExW with replacement, retried briefly while another program holds
// the target or the source open. Returns the last error code, or 0.
DWORD replaceFile(const std::wstring& from, const std::wstring& to) {
  DWORD code = 0;
  for (int attempt = 0; attempt < kMoveAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kMoveRetryPause);
    if (MoveFileExW(from.c_str(), to.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return 0;
    }
    code = GetLastError();
    if (!isTransientSharingError(code)) break;
  }
  return code;
}

// Removes the tree under `dir` (a "\\?\"-ready wide path) and `dir` itself.
// Links (junctions, symbolic links) are removed, never followed.
DWORD removeTree(const std::wstring& dir) {
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &entry);
  if (find != INVALID_HANDLE_VALUE) {
    DWORD code = 0;
    do {
      std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring child = dir + L"\\" + name;
      DWORD attrs = entry.dwFileAttributes;
      if (attrs & FILE_ATTRIBUTE_READONLY) {
        SetFileAttributesW(child.c_str(), attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
      }
      if ((attrs & FILE_ATTRIBUTE_DIRECTORY) && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
        code = removeTree(child);
      } else if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
        code = RemoveDirectoryW(child.c_str()) ? 0 : GetLastError();
      } else {
        code = DeleteFileW(child.c_str()) ? 0 : GetLastError();
      }
    } while (code == 0 && FindNextFileW(find, &entry));
    FindClose(find);
    if (code != 0) return code;
  }
  if (!RemoveDirectoryW(dir.c_str())) {
    DWORD code = GetLastError();
    if (!namesNothing(code)) return code;
  }
  return 0;
}

// Everything `h` (opened on `path`) still has to give, or the error
// "read <path>: larger than <maxBytes> bytes" once it gives more than that.
Result<std::string> readToEnd(HANDLE h, const std::string& path, size_t maxBytes,
                              size_t expectedSize) {
  std::string content;
  content.reserve(expectedSize);
  std::vector<char> buffer(65536);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      return win32Error("read", path, GetLastError());
    }
    if (got == 0) break;
    if (got > maxBytes - content.size()) {
      return localError("read " + path + ": larger than " + std::to_string(maxBytes) + " bytes");
    }
    content.append(buffer.data(), got);
  }
  return content;
}

// Whether the entry at `to` (a "\\?\"-ready wide path) is open in another
// program without leave to delete or replace it. A rename over such a file
// fails with ERROR_ACCESS_DENIED, as one over a file we may not touch does:
// an open asking for delete access alone tells the two apart.
bool heldWithoutDeleteSharing(const std::wstring& to) {
  Handle probe(CreateFileW(to.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return !probe.valid() && GetLastError() == ERROR_SHARING_VIOLATION;
}

// Whether the rename of a finished file to `to` failed with `code` because
// another program has `to` (or the file itself) open.
bool inUseByAnother(DWORD code, const std::wstring& to) {
  if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION) return true;
  return code == ERROR_ACCESS_DENIED && heldWithoutDeleteSharing(to);
}

}  // namespace

std::atomic<int64_t>& inUseWaitMs() {
  // A spreadsheet or a sync tool holds a file for minutes; a scanner for
  // moments. Longer waits are the task's attempts, with its own pauses.
  static std::atomic<int64_t> limit{30000};
  return limit;
}

namespace {

// Gives the file open as `h` the name `to` (a "\\?\"-ready wide path),
// replacing a file there. The handle needs DELETE access. While another
// program holds `to` open, waits with growing pauses up to inUseWaitMs() in
// all, each ended by `stop`. Returns the last error code, or 0;
// ERROR_CANCELLED when `stop` ended a pause; `inUse` tells whether the last
// failure was another program's hold.
DWORD renameOpenFile(HANDLE h, const std::wstring& to, const CancelContext& stop, bool& inUse) {
  // FILE_RENAME_INFO ends in the name; the system reads it up to its NUL.
  std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + (to.size() + 1) * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
  std::copy(to.begin(), to.end(), info->FileName);
  info->FileName[to.size()] = L'\0';
  constexpr auto kFirstPause = std::chrono::milliseconds(50);
  constexpr auto kLongestPause = std::chrono::milliseconds(4000);
  const auto limit = std::chrono::milliseconds(inUseWaitMs().load());
  std::chrono::milliseconds waited{0};
  std::chrono::milliseconds pause = kFirstPause;
  for (int attempt = 0;; ++attempt) {
    inUse = false;
    if (SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(buffer.size()))) {
      return 0;
    }
    const DWORD code = GetLastError();
    inUse = inUseByAnother(code, to);
    // An antivirus scan of our own fresh file shows as a brief access denial
    // too: retried a little as before.
    const bool brief = !inUse && isTransientSharingError(code) && attempt + 1 < kMoveAttempts;
    if (!inUse && !brief) return code;
    const auto next = inUse ? std::min(pause, limit - waited) : kMoveRetryPause;
    if (inUse && next <= std::chrono::milliseconds(0)) return code;
    if (stop.waitFor(next)) return ERROR_CANCELLED;
    if (inUse) {
      waited += next;
      pause = std::min(pause * 2, kLongestPause);
    }
  }
}

// Whether `path` itself (a link is not followed) names the file open as `h`:
// the same volume and file index.
bool namesHandle(const std::string& path, HANDLE h) {
  auto p = winPath(path);
  if (!p) return false;
  // No access asked: the open neither needs nor disturbs any sharing.
  Handle there(CreateFileW(p->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION a{};
  BY_HANDLE_FILE_INFORMATION b{};
  return there.valid() && GetFileInformationByHandle(there.get(), &a) &&
         GetFileInformationByHandle(h, &b) && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
         a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

class WinRandomAccessFile final : public RandomAccessFile {
 public:
  WinRandomAccessFile(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}

  Result<void> writeAt(int64_t offset, const char* data, size_t size) override {
    return writeAll(h_.get(), path_, data, size, offset);
  }

  Result<size_t> readAt(int64_t offset, char* data, size_t size) override {
    size_t total = 0;
    while (total < size) {
      size_t left = size - total;
      DWORD piece = static_cast<DWORD>(left < kIoPiece ? left : kIoPiece);
      DWORD got = 0;
      OVERLAPPED o = at(offset + static_cast<int64_t>(total));
      if (!ReadFile(h_.get(), data + total, piece, &got, &o)) {
        DWORD code = GetLastError();
        if (code == ERROR_HANDLE_EOF) break;
        return win32Error("read", path_, code);
      }
      if (got == 0) break;
      total += got;
    }
    return total;
  }

  Result<void> truncate(int64_t size) override {
    // By handle, not through the file pointer, which concurrent positional
    // writes also move.
    FILE_END_OF_FILE_INFO info{};
    info.EndOfFile.QuadPart = size;
    if (!SetFileInformationByHandle(h_.get(), FileEndOfFileInfo, &info, sizeof info)) {
      return win32Error("truncate", path_, GetLastError());
    }
    return {};
  }

  Result<int64_t> size() override {
    LARGE_INTEGER s{};
    if (!GetFileSizeEx(h_.get(), &s)) return win32Error("stat", path_, GetLastError());
    return static_cast<int64_t>(s.QuadPart);
  }

  Result<void> sync() override {
    if (!FlushFileBuffers(h_.get())) return win32Error("sync", path_, GetLastError());
    return {};
  }

  Result<void> renameTo(const std::string& to, const CancelContext& stop) override {
    auto target = winPathFor(to, "rename");
    if (!target) return fail(target.error());
    // As on POSIX, a path that names another file by now fails the rename;
    // the rename itself goes through the handle, so nothing can slip in
    // between the check and the rename.
    if (!namesHandle(path_, h_.get())) {
      return localError("rename " + path_ + " to " + to + ": " + path_ +
                        " is no longer the file written here (another process removed or "
                        "replaced it)");
    }
    if (std::optional<std::wstring> other = aliasedEntry(*target)) {
      return aliasError(path_, to, *other);
    }
    bool inUse = false;
    if (DWORD code = renameOpenFile(h_.get(), *target, stop, inUse); code != 0) {
      if (code == ERROR_CANCELLED && stop.cancelled()) return fail(stop.error());
      if (inUse) {
        return fail("rename " + path_ + " to " + to + ": " + to +
                        " is in use by another program, which keeps it open; close it there "
                        "and the file is put in place at the next attempt",
                    ErrorKind::Transient);
      }
      return localError("rename " + path_ + " to " + to + ": " + win32Message(code));
    }
    path_ = to;
    return {};
  }

 private:
  Handle h_;
  std::string path_;  // where the file is now
};

// The attributes and size of an open file on a disk; false for anything
// else. Two calls of GetFileInformationByHandleEx: under wine they cost a
// fiftieth of one GetFileInformationByHandle (about 9 ms), and the volume and
// file index that it adds are not needed here.
bool diskFileInfo(HANDLE h, DWORD* attributes, uint64_t* size) {
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  if (GetFileType(h) != FILE_TYPE_DISK ||
      !GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
      !GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard)) {
    return false;
  }
  *attributes = basic.FileAttributes;
  *size = static_cast<uint64_t>(standard.EndOfFile.QuadPart);
  return true;
}

}  // namespace

Result<void> createDirectories(const std::string& path) {
  if (path.empty()) return localError("create folder: empty path");
  auto wideOpt = widenStrict(path);
  if (!wideOpt) return localError("create folder " + path + ": name is not valid UTF-8");
  std::wstring wide = *wideOpt;
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  // Walk down from the root so that a file in the way is named plainly. The
  // root itself ("C:\", "\\server\share\", "\") is taken as given.
  size_t pos = 0;
  if (wide.starts_with(L"\\\\")) {
    // "\\server\share" or "\\?\C:\..." : skip the two leading elements.
    size_t server = wide.find(L'\\', 2);
    size_t share = server == std::wstring::npos ? server : wide.find(L'\\', server + 1);
    pos = share == std::wstring::npos ? wide.size() : share + 1;
  } else if (wide.size() >= 2 && wide[1] == L':') {
    pos = wide.size() >= 3 && isSeparator(wide[2]) ? 3 : 2;
  } else if (!wide.empty() && isSeparator(wide[0])) {
    pos = 1;
  }
  while (pos < wide.size()) {
    size_t end = wide.find(L'\\', pos);
    if (end == std::wstring::npos) end = wide.size();
    if (end == pos) {  // doubled or trailing separator
      ++pos;
      continue;
    }
    std::string current = narrow(std::wstring_view(wide).substr(0, end));
    auto targetOr = winPathFor(current, "create folder");
    if (!targetOr) return fail(targetOr.error());
    const std::wstring& target = *targetOr;
    DWORD attrs = GetFileAttributesW(target.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
      if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        return localError("create folder " + path + ": " + current + " exists and is not a folder");
      }
    } else if (!CreateDirectoryW(target.c_str(), nullptr)) {
      DWORD code = GetLastError();
      // Another thread or process may have created it meanwhile.
      attrs = GetFileAttributesW(target.c_str());
      if (!(code == ERROR_ALREADY_EXISTS && attrs != INVALID_FILE_ATTRIBUTES &&
            (attrs & FILE_ATTRIBUTE_DIRECTORY))) {
        return win32Error("create folder", current, code);
      }
    }
    pos = end + 1;
  }
  return {};
}

Result<int64_t> fileSize(const std::string& path) {
  auto pOr = winPathFor(path, "stat");
  if (!pOr) return fail(pOr.error());
  const std::wstring& p = *pOr;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &data)) {
    return win32Error("stat", path, GetLastError());
  }
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return int64_t{0};
  return static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) |
                              data.nFileSizeLow);
}

bool isDirectory(const std::string& path) {
  auto p = winPath(path);
  if (!p) return false;
  DWORD attrs = GetFileAttributesW(p->c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

bool exists(const std::string& path) {
  auto p = winPath(path);
  return p && GetFileAttributesW(p->c_str()) != INVALID_FILE_ATTRIBUTES;
}

Result<std::optional<std::string>> readFileIfExists(const std::string& path) {
  auto pOr = winPathFor(path, "open");
  if (!pOr) return fail(pOr.error());
  Handle h(CreateFileW(pOr->c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      return std::optional<std::string>();
    }
    return win32Error("open", path, code);
  }
  Result<std::string> content = readToEnd(h.get(), path, SIZE_MAX, 0);
  if (!content) return fail(content.error());
  return std::optional<std::string>(std::move(*content));
}

Result<std::optional<std::string>> readRegularFileCapped(const std::string& path,
                                                         size_t maxBytes) {
  auto pOr = winPathFor(path, "open");
  if (!pOr) return fail(pOr.error());
  // FILE_FLAG_BACKUP_SEMANTICS opens a folder too, so that it is named as
  // "not a regular file" rather than as an access failure. Opening never
  // waits: a busy pipe fails at once, a device is refused before any read.
  Handle h(CreateFileW(pOr->c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      return std::optional<std::string>();
    }
    return win32Error("open", path, code);
  }
  DWORD attributes = 0;
  uint64_t size = 0;
  if (!diskFileInfo(h.get(), &attributes, &size) || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return localError("read " + path + ": not a regular file");
  }
  if (size > maxBytes) {
    return localError("read " + path + ": larger than " + std::to_string(maxBytes) + " bytes");
  }
  // The file may be growing while we read it: the cap holds for the read too.
  Result<std::string> content = readToEnd(h.get(), path, maxBytes, static_cast<size_t>(size));
  if (!content) return fail(content.error());
  return std::optional<std::string>(std::move(*content));
}

Result<void> writeFileAtomic(const std::string& path, const std::string& content, int /*mode*/,
                             Flush flush) {
  // Windows has no permission bits of that kind; the new file inherits the
  // folder's access rules.
  std::string temp = tempNameFor(path, GetCurrentProcessId());
  auto wideTempOr = winPathFor(temp, "create");
  if (!wideTempOr) return fail(wideTempOr.error());
  const std::wstring& wideTemp = *wideTempOr;
  auto wideTargetOr = winPathFor(path, "rename");
  if (!wideTargetOr) return fail(wideTargetOr.error());
  const std::wstring& wideTarget = *wideTargetOr;
  Handle h(CreateFileW(wideTemp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return win32Error("create", temp, GetLastError());
  auto cleanup = [&](std::unexpected<Error> err) -> Result<void> {
    h.reset();
    DeleteFileW(wideTemp.c_str());
    return err;
  };
  if (auto r = writeAll(h.get(), temp, content.data(), content.size(), -1); !r) {
    return cleanup(std::unexpected(r.error()));
  }
  if (flush == Flush::ToDisk && !FlushFileBuffers(h.get())) {
    return cleanup(win32Error("sync", temp, GetLastError()));
  }
  if (!h.reset()) return cleanup(win32Error("close", temp, GetLastError()));
  if (DWORD code = replaceFile(wideTemp, wideTarget); code != 0) {
    DeleteFileW(wideTemp.c_str());
    return win32Error("rename", path, code);
  }
  return {};
}

std::unique_ptr<ReplacingFile> openReplacingFile(const std::string& path, int /*mode*/) {
  // Windows cannot swap two names at once: each save is a writeFileAtomic,
  // which gives the file no mode either.
  return defaultFileSystem().FileSystem::replacingFile(path);
}

Result<void> replaceUserFileAtomic(const std::string& path, const std::string& content,
                                   int newFileMode) {
  auto pOr = winPathFor(path, "open");
  if (!pOr) return fail(pOr.error());
  DWORD attrs = GetFileAttributesW(pOr->c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return writeFileAtomic(path, content, newFileMode);
  }
  // A link (symbolic link or junction): the file it leads to is replaced and
  // the link stays a link. A link that leads nowhere is an error, not a
  // reason to replace the link by a file.
  Handle h(CreateFileW(pOr->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return win32Error("open", path, GetLastError());
  DWORD needed = GetFinalPathNameByHandleW(h.get(), nullptr, 0, FILE_NAME_NORMALIZED);
  if (needed == 0) return win32Error("resolve", path, GetLastError());
  std::wstring target(needed, L'\0');
  DWORD got = GetFinalPathNameByHandleW(h.get(), target.data(), needed, FILE_NAME_NORMALIZED);
  if (got == 0 || got >= needed) return win32Error("resolve", path, GetLastError());
  target.resize(got);
  h.reset();
  return writeFileAtomic(narrow(target), content, newFileMode);
}

namespace {

// False only when no process of that id exists; a process we may not look
// at counts as running.
bool processRuns(DWORD pid) {
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return GetLastError() != ERROR_INVALID_PARAMETER;
  DWORD status = 0;
  return !GetExitCodeProcess(process.get(), &status) || status == STILL_ACTIVE;
}

// Seconds since 1970 of a FILETIME (100 ns steps since 1601).
int64_t unixSeconds(const FILETIME& t) {
  constexpr uint64_t kEpochOffset = 116444736000000000ULL;
  uint64_t ticks = (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  if (ticks < kEpochOffset) return 0;
  return static_cast<int64_t>((ticks - kEpochOffset) / 10000000ULL);
}

}  // namespace

int removeStaleTempFiles(const std::string& path, int64_t now) {
  constexpr int64_t kGoneAfter = 60;     // seconds; a live save takes milliseconds
  constexpr int64_t kStaleAfter = 3600;  // seconds, whatever the process id says
  auto wide = winPath(path);
  if (!wide) return 0;
  size_t slash = wide->find_last_of(L"\\/");
  std::wstring folder = slash == std::wstring::npos ? std::wstring(L".") : wide->substr(0, slash);
  std::wstring base = slash == std::wstring::npos ? *wide : wide->substr(slash + 1);
  const std::string baseUtf8 = narrow(base);
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW((folder + L"\\" + base + L".tmp-*").c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return 0;
  int removed = 0;
  do {
    if (entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
      continue;
    }
    std::optional<int64_t> owner = tempFileOwner(narrow(entry.cFileName), baseUtf8, UINT32_MAX);
    if (!owner) continue;
    const int64_t age = now - unixSeconds(entry.ftLastWriteTime);
    if ((age >= kGoneAfter && !processRuns(static_cast<DWORD>(*owner))) || age >= kStaleAfter) {
      if (DeleteFileW((folder + L"\\" + entry.cFileName).c_str())) ++removed;
    }
  } while (FindNextFileW(find, &entry));
  FindClose(find);
  return removed;
}

Result<void> renameFile(const std::string& from, const std::string& to) {
  auto wideFromOr = winPathFor(from, "rename");
  if (!wideFromOr) return fail(wideFromOr.error());
  const std::wstring& wideFrom = *wideFromOr;
  auto wideToOr = winPathFor(to, "rename");
  if (!wideToOr) return fail(wideToOr.error());
  const std::wstring& wideTo = *wideToOr;
  if (std::optional<std::wstring> other = aliasedEntry(wideTo)) {
    return aliasError(from, to, *other);
  }
  if (DWORD code = replaceFile(wideFrom, wideTo); code != 0) {
    return localError("rename " + from + " to " + to + ": " + win32Message(code));
  }
  return {};
}

Result<void> removeFile(const std::string& path) {
  auto pOr = winPathFor(path, "remove");
  if (!pOr) return fail(pOr.error());
  const std::wstring& p = *pOr;
  if (!DeleteFileW(p.c_str())) {
    DWORD code = GetLastError();
    if (!namesNothing(code)) return win32Error("remove", path, code);
  }
  return {};
}

Result<void> removeAll(const std::string& path) {
  auto pOr = winPathFor(path, "remove");
  if (!pOr) return fail(pOr.error());
  const std::wstring& p = *pOr;
  DWORD attrs = GetFileAttributesW(p.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD code = GetLastError();
    if (namesNothing(code)) return {};
    return win32Error("remove", path, code);
  }
  DWORD code = 0;
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    code = DeleteFileW(p.c_str()) ? 0 : GetLastError();
  } else if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
    code = RemoveDirectoryW(p.c_str()) ? 0 : GetLastError();
  } else {
    std::wstring dir = p;
    while (dir.size() > 3 && isSeparator(dir.back())) dir.pop_back();
    code = removeTree(dir);
  }
  if (code != 0 && !namesNothing(code)) return win32Error("remove", path, code);
  return {};
}

bool removeEmptyFolder(const std::string& path) {
  auto p = winPath(path);
  if (!p) return false;
  // RemoveDirectoryW removes a link to a folder as well: only a folder goes.
  DWORD attrs = GetFileAttributesW(p->c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY) ||
      (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return false;
  }
  return RemoveDirectoryW(p->c_str()) != 0;
}

Result<std::vector<FolderEntry>> listFolder(const std::string& path) {
  auto pOr = winPathFor(path, "list");
  if (!pOr) return fail(pOr.error());
  std::wstring pattern = *pOr;
  while (!pattern.empty() && isSeparator(pattern.back())) pattern.pop_back();
  pattern += L"\\*";
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW(pattern.c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return win32Error("list", path, GetLastError());
  std::vector<FolderEntry> entries;
  DWORD code = 0;
  do {
    const std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    const DWORD attrs = found.dwFileAttributes;
    PathKind kind = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) ? PathKind::Link
                    : (attrs & FILE_ATTRIBUTE_DIRECTORY)   ? PathKind::Folder
                    : (attrs & FILE_ATTRIBUTE_DEVICE)      ? PathKind::Other
                                                           : PathKind::File;
    entries.push_back(FolderEntry{narrow(name), kind});
  } while (FindNextFileW(find, &found));
  code = GetLastError();
  FindClose(find);
  if (code != ERROR_NO_MORE_FILES) return win32Error("list", path, code);
  return entries;
}

namespace {

// Where the lock sits: one byte far beyond any content, so that the process
// id at the start of the file stays readable to those the lock keeps out.
constexpr uint64_t kLockOffset = uint64_t{1} << 40;
// Attempts at a lock file that is on its way out or held open for a moment.
constexpr int kLockRounds = 8;

class WinFileLock final : public FileLock {
 public:
  explicit WinFileLock(HANDLE h) : h_(h) {}
  WinFileLock(const WinFileLock&) = delete;
  WinFileLock& operator=(const WinFileLock&) = delete;
  ~WinFileLock() override {
    // Marked for removal while the lock is still held; closing the handle
    // releases the lock and removes the file, once nobody else has it open.
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    SetFileInformationByHandle(h_.get(), FileDispositionInfo, &disposition, sizeof disposition);
  }

 private:
  Handle h_;
};

// The process id a lock's holder wrote at the start of the file, if any.
std::optional<int64_t> lockHolder(HANDLE h) {
  char buffer[32];
  DWORD got = 0;
  OVERLAPPED o = at(0);
  if (!ReadFile(h, buffer, sizeof buffer, &got, &o) || got == 0) return std::nullopt;
  return lockHolderIn(std::string_view(buffer, got));
}

}  // namespace

Result<LockAttempt> tryLockFile(const std::string& path) {
  auto pOr = winPathFor(path, "lock");
  if (!pOr) return fail(pOr.error());
  // A few rounds: the last holder's file may be on its way out (removal
  // pending until every handle to it is closed), or something not ours may
  // stand there.
  for (int round = 0; round < kLockRounds; ++round) {
    if (round > 0) std::this_thread::sleep_for(kMoveRetryPause);
    Handle h(CreateFileW(pOr->c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!h.valid()) {
      const DWORD code = GetLastError();
      const DWORD attrs = GetFileAttributesW(pOr->c_str());
      if (!isTransientSharingError(code)) return win32Error("open", path, code);
      // A folder there cannot be opened as a file. A file being removed
      // cannot be opened at all for a moment, nor one another program holds.
      if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        if (round + 1 == kLockRounds) return win32Error("open", path, code);
        continue;
      }
    } else if (GetFileType(h.get()) == FILE_TYPE_DISK &&
               GetFileInformationByHandle(h.get(), &info) &&
               !(info.dwFileAttributes &
                 (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
      OVERLAPPED o = at(static_cast<int64_t>(kLockOffset));
      if (!LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &o)) {
        DWORD code = GetLastError();
        if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) {
          return LockAttempt{nullptr, lockHolder(h.get())};
        }
        return win32Error("lock", path, code);
      }
      FILE_STANDARD_INFO standard{};
      if (GetFileInformationByHandleEx(h.get(), FileStandardInfo, &standard, sizeof standard) &&
          standard.DeletePending) {
        continue;  // the last holder's file, going once we close it
      }
      const std::string pid = lockFileContent(GetCurrentProcessId());
      FILE_END_OF_FILE_INFO end{};
      if (!SetFileInformationByHandle(h.get(), FileEndOfFileInfo, &end, sizeof end)) {
        return win32Error("truncate", path, GetLastError());
      }
      if (auto written = writeAll(h.get(), path, pid.data(), pid.size(), 0); !written) {
        return fail(written.error());
      }
      return LockAttempt{std::make_unique<WinFileLock>(h.release()), std::nullopt};
    }
    // A link, a folder or anything else of that name is none of a holder's.
    h.reset();
    if (auto removed = removeAll(path); !removed) return fail(removed.error());
  }
  return localError("lock " + path + ": the file keeps being replaced");
}

Result<std::string> absolutePath(const std::string& path) {
  auto wide = widenStrict(path);
  if (!wide) return localError("resolve " + path + ": name is not valid UTF-8");
  // GetFullPathNameW resolves against the current folder (of the drive) and
  // removes "." and ".." elements and doubled separators.
  const std::wstring input = wide->empty() ? std::wstring(L".") : *wide;
  DWORD needed = GetFullPathNameW(input.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return win32Error("resolve", path, GetLastError());
  std::wstring full(needed, L'\0');
  DWORD got = GetFullPathNameW(input.c_str(), needed, full.data(), nullptr);
  if (got == 0 || got >= needed) return win32Error("resolve", path, GetLastError());
  full.resize(got);
  // Keep the root's own separator ("C:\", "\\server\share\" is left alone).
  while (full.size() > 3 && isSeparator(full.back())) full.pop_back();
  return narrow(full);
}

Result<std::string> homeDir() {
  DWORD needed = GetEnvironmentVariableW(L"USERPROFILE", nullptr, 0);
  if (needed <= 1) return localError("home folder unknown: USERPROFILE is not set");
  std::wstring value(needed, L'\0');
  DWORD got = GetEnvironmentVariableW(L"USERPROFILE", value.data(), needed);
  if (got == 0 || got >= needed) return localError("home folder unknown: USERPROFILE is not set");
  value.resize(got);
  return narrow(value);
}

Result<std::unique_ptr<RandomAccessFile>> openRandomAccess(const std::string& path) {
  auto pOr = winPathFor(path, "open");
  if (!pOr) return fail(pOr.error());
  const std::wstring& p = *pOr;
  // Shared for reading and writing: several downloader workers open the file
  // at once. FILE_SHARE_DELETE lets the finished file be renamed while open.
  HANDLE h = CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win32Error("open", path, GetLastError());
  return std::unique_ptr<RandomAccessFile>(std::make_unique<WinRandomAccessFile>(h, path));
}

Result<std::unique_ptr<RandomAccessFile>> createNewFile(const std::string& path) {
  auto pOr = winPathFor(path, "create");
  if (!pOr) return fail(pOr.error());
  // CREATE_NEW fails when anything stands at the path, a symbolic link or a
  // junction included, whether or not it leads anywhere: nothing is written
  // through a link.
  // DELETE: the finished file is renamed through this handle (renameTo).
  HANDLE h = CreateFileW(pOr->c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win32Error("create", path, GetLastError());
  return std::unique_ptr<RandomAccessFile>(std::make_unique<WinRandomAccessFile>(h, path));
}

Result<std::unique_ptr<RandomAccessFile>> openExistingFile(const std::string& path) {
  auto pOr = winPathFor(path, "open");
  if (!pOr) return fail(pOr.error());
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than its end, so
  // that it is seen and refused below; BACKUP_SEMANTICS lets a folder open so
  // that it is named as "not a regular file".
  Handle h(CreateFileW(pOr->c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                       nullptr));
  if (!h.valid()) return win32Error("open", path, GetLastError());
  DWORD attributes = 0;
  uint64_t size = 0;
  if (!diskFileInfo(h.get(), &attributes, &size) ||
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
    return localError("open " + path + ": not a regular file");
  }
  return std::unique_ptr<RandomAccessFile>(
      std::make_unique<WinRandomAccessFile>(h.release(), path));
}

Result<PathKind> pathKind(const std::string& path) {
  auto pOr = winPathFor(path, "stat");
  if (!pOr) return fail(pOr.error());
  // GetFileAttributesW reports the link itself, never what it leads to.
  DWORD attrs = GetFileAttributesW(pOr->c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD code = GetLastError();
    if (namesNothing(code) || code == ERROR_DIRECTORY) return PathKind::None;
    return win32Error("stat", path, code);
  }
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return PathKind::Link;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return PathKind::Folder;
  if (attrs & FILE_ATTRIBUTE_DEVICE) return PathKind::Other;
  return PathKind::File;
}

std::string lastElement(const std::string& path) {
  std::string_view p(path);
  while (p.size() > 1 && isSeparator(static_cast<wchar_t>(p.back()))) p.remove_suffix(1);
  const size_t cut = p.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? p : p.substr(cut + 1));
}

std::string entryName(const std::string& path) {
  std::string own = lastElement(path);
  auto p = winPath(path);
  if (!p) return own;
  std::optional<std::wstring> listed = listedName(*p);
  return listed ? narrow(*listed) : own;
}

bool pathTooLong(const std::string& path) {
  constexpr size_t kNameLimit = 255;     // UTF-16 units in one element (NTFS)
  constexpr size_t kLongPathLimit = 32767;  // UTF-16 units of a "\\?\" path
  auto wide = widenStrict(path);
  if (!wide) return false;
  size_t start = 0;
  while (start <= wide->size()) {
    size_t end = wide->find_first_of(L"\\/", start);
    if (end == std::wstring::npos) end = wide->size();
    if (end - start > kNameLimit) return true;
    start = end + 1;
  }
  // winPath gives the long form to every path beyond the plain limit, so the
  // long form's limit is the one that counts.
  auto full = winPath(path);
  return full && full->size() >= kLongPathLimit;
}

}  // namespace varnok::platform
