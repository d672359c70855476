// The parts of the Windows file system that tests reach: the form in which
// a path reaches the system calls (winPath, in system_files_win32.h) and the
// wait of a rename for a file held open.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/system_files_win32.h"  // winPath

namespace varnok::platform {

// How long in all, in milliseconds, a finished file's rename waits while
// another program holds the file it replaces open (RandomAccessFile::renameTo):
// 30 s; tests shorten it.
std::atomic<int64_t>& inUseWaitMs();

}  // namespace varnok::platform
