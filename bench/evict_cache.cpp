// Lets the system's file cache drop the pages of the files named on standard
// input (one path per line), so that the next reader finds them on the disk:
// a cold read of just these files, without dropping every cache of the
// machine. Pages not yet written to disk stay; run `sync` first.
//
// Usage: evict_cache < list-of-paths
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

int main() {
  int failed = 0;
  for (std::string path; std::getline(std::cin, path);) {
    if (path.empty()) continue;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) {
      std::perror(path.c_str());
      failed = 1;
    }
    if (fd >= 0) ::close(fd);
  }
  return failed;
}
