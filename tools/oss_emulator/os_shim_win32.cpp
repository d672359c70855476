#include "oss_emulator/os_shim.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>

#include "platform/unicode_win32.h"

namespace oss_emulator::os {

namespace {

// 100 ns ticks since 1601 to nanoseconds since 1970.
int64_t unixNs(int64_t ticks) { return (ticks - 116444736000000000LL) * 100; }

int64_t ticksOf(const FILETIME& t) {
  return static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

// Readers share deletion, so that a file can be replaced while it is served.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

NativeFile toNative(HANDLE h) {
  return h == INVALID_HANDLE_VALUE ? kNoFile : reinterpret_cast<NativeFile>(h);
}

HANDLE toHandle(NativeFile f) { return reinterpret_cast<HANDLE>(f); }

thread_local DWORD lastOpenError = 0;

NativeFile openWith(const std::filesystem::path& path, DWORD access, DWORD disposition) {
  HANDLE h = ::CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) lastOpenError = ::GetLastError();
  return toNative(h);
}

bool isUtf8Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8Length(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if (!isUtf8Continuation(static_cast<unsigned char>(s[i + k]))) return 0;
  }
  // widenStrict refuses overlong forms, surrogates and values past U+10FFFF.
  if (n > 1 && !varnok::platform::widenStrict(s.substr(i, n))) return 0;
  return n;
}

bool isDeviceName(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  static constexpr std::array<std::string_view, 22> kDevices = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
      "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  for (std::string_view d : kDevices) {
    if (stem.size() != d.size()) continue;
    bool same = true;
    for (size_t i = 0; i < d.size() && same; ++i) {
      char c = stem[i];
      same = (c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c) == d[i];
    }
    if (same) return true;
  }
  return false;
}

void appendEscaped(std::string* out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out->push_back('%');
  out->push_back(kHex[c >> 4]);
  out->push_back(kHex[c & 15]);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::atomic<HANDLE> stopEvent{nullptr};

BOOL WINAPI onConsoleEvent(DWORD) {
  if (HANDLE e = stopEvent.load()) ::SetEvent(e);
  return TRUE;
}

}  // namespace

File::~File() { reset(); }

void File::reset() {
  if (f_ != kNoFile) ::CloseHandle(toHandle(f_));
  f_ = kNoFile;
}

NativeFile openForReading(const std::filesystem::path& path) {
  return openWith(path, GENERIC_READ, OPEN_EXISTING);
}

NativeFile openForWriting(const std::filesystem::path& path) {
  return openWith(path, GENERIC_WRITE, CREATE_ALWAYS);
}

NativeFile openForAppending(const std::filesystem::path& path) {
  return openWith(path, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS);
}

std::string lastErrorText() { return varnok::platform::win32Message(lastOpenError); }

bool statFile(NativeFile file, FileStat* st) {
  // Two calls of GetFileInformationByHandleEx cost far less than one of
  // GetFileInformationByHandle under wine; they tell no volume or file id.
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  if (!::GetFileInformationByHandleEx(toHandle(file), FileBasicInfo, &basic, sizeof(basic)) ||
      !::GetFileInformationByHandleEx(toHandle(file), FileStandardInfo, &standard, sizeof(standard))) {
    return false;
  }
  st->regular = !standard.Directory && (basic.FileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
  st->dev = 0;
  st->ino = 0;
  st->size = standard.EndOfFile.QuadPart;
  st->mtimeNs = unixNs(basic.LastWriteTime.QuadPart);
  st->changeNs = unixNs(basic.CreationTime.QuadPart);
  return true;
}

bool statPath(const std::filesystem::path& path, FileStat* st) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
  st->regular = (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
  st->dev = 0;
  st->ino = 0;
  st->size = static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
  st->mtimeNs = unixNs(ticksOf(data.ftLastWriteTime));
  st->changeNs = unixNs(ticksOf(data.ftCreationTime));
  return true;
}

int64_t readAt(NativeFile file, char* buffer, size_t size, int64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
  if (!::ReadFile(toHandle(file), buffer, want, &got, &at)) {
    return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  }
  return got;
}

bool writeAll(NativeFile file, std::string_view data) {
  while (!data.empty()) {
    DWORD done = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    if (!::WriteFile(toHandle(file), data.data(), want, &done, nullptr) || done == 0) return false;
    data.remove_prefix(done);
  }
  return true;
}

bool replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
  // wine refuses to replace a file that is open, even one opened to share
  // deletion; renaming an open file is allowed. So the old file steps aside
  // first and goes once the new one is in place.
  std::filesystem::path aside = from;
  aside += L".old";
  if (!::MoveFileExW(to.c_str(), aside.c_str(), MOVEFILE_REPLACE_EXISTING)) return false;
  if (!::MoveFileExW(from.c_str(), to.c_str(), 0)) {
    ::MoveFileExW(aside.c_str(), to.c_str(), 0);
    return false;
  }
  ::DeleteFileW(aside.c_str());
  return true;
}

void removeFile(const std::filesystem::path& path) { ::DeleteFileW(path.c_str()); }

std::string encodeName(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (size_t i = 0; i < segment.size();) {
    const auto c = static_cast<unsigned char>(segment[i]);
    size_t n = utf8Length(segment, i);
    if (n == 0 || c < 0x20 || std::string_view("<>:\"\\|?*%").find(static_cast<char>(c)) != std::string_view::npos) {
      appendEscaped(&out, c);
      ++i;
      continue;
    }
    out.append(segment.substr(i, n));
    i += n;
  }
  // Windows drops a trailing dot or blank and reserves the device names.
  if (!out.empty() && (out.back() == '.' || out.back() == ' ')) {
    const auto last = static_cast<unsigned char>(out.back());
    out.pop_back();
    appendEscaped(&out, last);
  }
  if (isDeviceName(out)) {
    const auto first = static_cast<unsigned char>(out.front());
    out.erase(0, 1);
    std::string escaped;
    appendEscaped(&escaped, first);
    out.insert(0, escaped);
  }
  return out;
}

std::string decodeName(std::string_view fileName) {
  std::string out;
  out.reserve(fileName.size());
  for (size_t i = 0; i < fileName.size(); ++i) {
    if (fileName[i] == '%' && i + 2 < fileName.size() && hexValue(fileName[i + 1]) >= 0 &&
        hexValue(fileName[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(fileName[i + 1]) * 16 + hexValue(fileName[i + 2])));
      i += 2;
      continue;
    }
    out.push_back(fileName[i]);
  }
  return out;
}

uint64_t processId() { return ::GetCurrentProcessId(); }

void prepareStopWait() {
  stopEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void waitForStopRequest() {
  if (HANDLE e = stopEvent.load()) ::WaitForSingleObject(e, INFINITE);
}

}  // namespace oss_emulator::os
