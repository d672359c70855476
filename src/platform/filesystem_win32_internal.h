// How the Windows file system hands a path to the system calls, reachable
// for tests: wine measures no path against the length limit, so what the
// calls are given is tested instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace varnok::platform {

// The UTF-16 form of a UTF-8 path for the wide Win32 calls: separators become
// backslashes, and a path whose absolute form is too long for the plain form
// gets the "\\?\" prefix (or "\\?\UNC\" for a network share) before that
// absolute form. A relative path counts with the current folder in front, as
// the system counts it. Nullopt when `utf8` is not valid UTF-8.
std::optional<std::wstring> winPath(const std::string& utf8);

// How long in all, in milliseconds, a finished file's rename waits while
// another program holds the file it replaces open (RandomAccessFile::renameTo):
// 30 s; tests shorten it.
std::atomic<int64_t>& inUseWaitMs();

}  // namespace varnok::platform
