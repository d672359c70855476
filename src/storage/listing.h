// One folder level of the bucket, as the numbered menu shows it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varnok::storage {

// A file directly under the listed prefix.
struct ListedFile {
  std::string key;   // the full object key
  std::string name;  // the key without the listed prefix (empty when they are equal)
  int64_t size = 0;
};

// The entries of one level, folders before files, each in listing order
// across every page.
struct FolderListing {
  std::vector<std::string> folders;  // full prefixes, ending in "/"
  std::vector<ListedFile> files;

  bool empty() const { return folders.empty() && files.empty(); }
  // What each menu number stands for, from 1: the folders, then the files' keys.
  std::vector<std::string> entries() const;
};

}  // namespace varnok::storage
